// Settings file: group headers, comments and key = value lines, read whole
// at open and rewritten whole at close when something was written.
//
// State: the one process-wide settings file; at most one is open at a time.
// Callers: the front end's saved settings.
#pragma once

#include <string>

void SettingsInit();
void SettingsShutdown();                        // closes, writing out pending changes
bool SettingsOpen(const std::string& path);     // false when it cannot be read at all
bool SettingsCreate(const std::string& path);   // empties the file at once; false on failure
bool SettingsSelectGroup(const std::string& name);  // false when no such group (or no file)
std::string SettingsReadString(const std::string& key, const std::string& fallback);
void SettingsWriteString(const std::string& key, const std::string& value);
void SettingsClose();                           // writes out when something was written
