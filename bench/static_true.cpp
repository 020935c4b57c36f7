// The program load_bench runs: statically linked and doing nothing, so that
// a run costs the process start alone and no loader.
int main() { return 0; }
