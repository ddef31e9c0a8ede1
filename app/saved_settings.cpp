// Saved settings. See saved_settings.h.
#include "app/saved_settings.h"

#include "app/tables.h"
#include "desktop/controls.h"
#include "desktop/path_text.h"
#include "desktop/settings.h"

void SavedSettingsLoad() {
  if (!SettingsOpen(SavedSettingsFileName)) return;
  // A missing group makes every read below give its default.
  SettingsSelectGroup(SavedSettingsGroup);
  ControlSetText(FieldExecutable, SettingsReadString(SavedSettingsLocationKey, ""));
  for (const RenderOption& option : RenderOptions)
    ControlSetState(option.check, SettingsReadString(option.key, "") == "1" ? 1 : 0);
  SettingsClose();
}

void SavedSettingsStore() {
  // A file that cannot be created leaves the service closed, so the writes
  // below do nothing and the render goes on without a message.
  SettingsCreate(SavedSettingsFileName);
  SettingsSelectGroup(SavedSettingsGroup);
  SettingsWriteString(SavedSettingsLocationKey, ControlGetText(FieldExecutable));
  for (const RenderOption& option : RenderOptions)
    SettingsWriteString(option.key, DecimalText(ControlGetState(option.check)));
  SettingsClose();
}
