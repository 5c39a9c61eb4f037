/*
 * Defines the desktop shell's entry point; it ignores its arguments and returns zero.
 */
#include "desktop_shell.h"
namespace tov {
int start_desktop_shell(int, char**) { return 0; }
}
