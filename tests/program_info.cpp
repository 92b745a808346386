#include "tarvex.h"

// The program record the library reports with, as brevlin's own.
const pm_program_info pm_program = {"brevlin", "[xvminipic]", "test build", "0", 1, false};
