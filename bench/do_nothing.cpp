// The floor for start-up: a static program that only starts and ends.
int main() {
    return 0;
}
