#include "desktop_shell.h"

int main(int argc, char** argv) { return tov::start_desktop_shell(argc, argv); }
