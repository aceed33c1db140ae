// The entry point only hands over to the application shell.
int run();

int run() { return 0; }

int main() { return run(); }
