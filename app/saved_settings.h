// Saved settings: the renderer executable's path and the ten render options,
// kept in "ZanfiSettings.prefs" in the working folder between runs.
//
// Callers: start-up (load) and the render action (store).
#pragma once

constexpr const char* SavedSettingsFileName = "ZanfiSettings.prefs";
constexpr const char* SavedSettingsGroup = "Saved Settings";
constexpr const char* SavedSettingsLocationKey = "Location";

// Fills the executable field and the option boxes; leaves the controls as
// they are when there is no readable file.
void SavedSettingsLoad();
// Rewrites the file from the controls; silent when it cannot be created.
void SavedSettingsStore();
