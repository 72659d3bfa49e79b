// How a module's boxes reach the user of the command line on POSIX. The stand-in system builds
// each message box and dialog; the terminal presenter draws it and supplies the input of the
// dialog's modal loop.
#pragma once

#include <krlwin.h>

namespace krlhost {

// Boxes on the controlling terminal: the About box as a framed box with its lines centred,
// closed by Enter or a mouse click in it (not by Escape); a message box with its caption, its
// text (each CR a line break) and an OK prompt answered by Enter. Without a terminal (standard
// input or standard error not a terminal, or the CI variable set) each box is written to
// standard error and closes as if OK were pressed. Stays installed until replaced.
void InstallTerminalPresenter();

// The same presenter over explicit descriptors, for a pseudo-terminal: in for keys and mouse
// reports, out for drawing; terminal says whether to wait for input at all.
KrlwinPresenter TerminalPresenterOn(int in, int out, bool terminal);

// True when boxes can be shown on this process's terminal and answered there.
bool HaveTerminal();

// Makes HaveTerminal false from now on, for a user who asked that no box wait (before the
// presenter is first installed).
void KeepBoxesOffTheTerminal();

} // namespace krlhost
