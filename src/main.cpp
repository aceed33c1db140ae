// The entry point only hands over to the application shell.
#include "shell/run.h"

int main() { orvex_ruvidir_lib::run(); }
