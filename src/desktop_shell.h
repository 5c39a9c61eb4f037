/*
 * Declares the desktop shell's entry point, taking the program's command-line arguments.
 */
#pragma once
namespace tov {
int start_desktop_shell(int argc, char** argv);
}
