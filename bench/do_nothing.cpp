// The floor for start-up: a program that only starts and ends, linked as
// the build of brevlin it is measured beside.
int main() {
    return 0;
}
