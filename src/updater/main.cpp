// The shipped program: its endpoint and extra trusted certificates are fixed
// when it is built; nothing at run time can move them.
#include "updater/program.h"

int main() { return orvel::run_program(orvel::make_run_options(ORVEL_CONFIG_URL, ORVEL_CA_FILE)); }
