// The names of the batch: a thumbnail's as reports show it, and the folder
// below OUTPUT_DIR that its PNG goes to.
#pragma once

#include "tarvex.h"

// "SOURCE_DIR/dir/name" as reports show it (before escaping), into shown;
// dir and name may be empty.
const char* shown_name(pm_buffer* shown, const char* top, const char* dir, const char* name);
// Whether the last component of path (less the slashes that end it) is
// ".xvpics": the one rule by which a folder is one of thumbnails.
bool is_xvpics_path(const char* path);
// The PNG's name of the thumbnail name, "NAME.png", into png: false where
// it would be longer than a name may be (255 bytes).
bool png_name_of(const char* name, char png[256]);
// Whether the entry is a PNG's name, "NAME.png": its thumbnail's, NAME,
// then in name.
bool thumbnail_of_png(const char* entry, char name[256]);
// The directory below OUTPUT_DIR that the PNGs of the thumbnails of dir
// (below SOURCE_DIR) go to: dir less a last ".xvpics", into out.
void output_dir_of(const char* dir, char out[4096]);
// "OUTPUT_DIR/that directory/name" as reports show it, into shown; name
// may be empty.
const char* shown_output(pm_buffer* shown, const char* output_shown, const char* dir, const char* name);
// Names in the order a person reads them: runs of digits compared as
// numbers (let_2 before let_10), the rest byte by byte; names that differ
// only in a number's leading zeros by their bytes, so that the order is
// total and stable. Below, equal or above 0, as strcmp.
int natural_compare(const char* a, const char* b);
