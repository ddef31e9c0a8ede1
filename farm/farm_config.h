// zanfi-farm's configuration file: found in its places, judged, read.
//
// The first place that holds a file is used. A file that another user
// owns, or that its group or others may write to, is passed over: a file in
// a shared folder must never choose what runs as this user. So is anything
// that is not a regular file, and a name reached through a link that the
// settings file would not follow either. A file passed over is said on one line of
// standard error when another one is used, and in the error when none is.
//
// State: none. Callers: farm/main.cpp.
#pragma once

#include "farm/farm_core.h"

#include <string>
#include <vector>

// true with the configuration and the path it came from. false with the
// one-line reason, "zanfi-farm: " included, in `error`: no file in any
// place, a ZANFI_FARM_CONFIG that names no readable file, or a file that
// does not parse.
bool FarmLoadConfig(const std::vector<std::string>& places, bool firstIsNamed, FarmConfig& config, std::string& path,
                    std::string& error);
