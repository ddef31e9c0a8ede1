// The front end: start-up, the event loop and its actions, and the exit
// path of the program's one window.
//
// Callers: main() and the in-process tests, which drive the same actions.
#pragma once

// Starts the desktop services, opens the main window with its controls,
// loads the saved settings and sets the frame range to all frames.
// false when there is no display or the main window could not be opened.
bool FrontendStart(int* argc, char*** argv);
// Runs the event loop until the window is asked to close.
void FrontendLoop();
// Closes the settings file and every window.
void FrontendStop();

// The actions the loop runs, by the control that reported the event.
void FrontendDispatch(int controlId);
void ActionBrowse(int browseId);
void ActionAll();
void ActionRender();
