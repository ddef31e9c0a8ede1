// File replacement: opening a small file by a name that other programs and
// other users may share, and giving it new bytes so that every reader finds
// the old bytes or the new ones, never a part.
//
// A symbolic link met on the way, at the name or in place of a folder, is
// followed only when it can be trusted: it belongs to the user, to root or
// to the folder's owner, or its folder lets no one else write (the rule of
// the kernel's protected_symlinks, which not every system turns on). The
// link judged is the one followed: the name is walked a part at a time,
// and the file is opened, replaced and renamed in the folder the walk ended
// in, so that a link swapped in meanwhile is never followed. Only a regular
// file is ever read or written: a FIFO or a device at the name is refused
// without waiting on it.
//
// Savers take an exclusive flock on the file they are about to replace or
// rewrite and hold it until the bytes are in place; readers take a shared
// one. A lock that cannot be had within two seconds fails the call, so that
// a stuck program elsewhere never hangs this one. Where the file system
// keeps no locks, the calls go ahead without them.
//
// State: none between calls, beyond two switches for tests. Failures are
// results; nothing is logged and nothing is thrown.
// Callers: the settings file, and zanfi-farm's configuration (farm/config.cpp),
// which needs no GTK for it.
#pragma once

#include <cstddef>

// ---------------------------------------------------------------------------
// Opening and reading
// ---------------------------------------------------------------------------
// flags: O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT to make a missing file
// at the name itself (never at the far end of a link). The descriptor is
// close-on-exec. -1 for a link that is not trusted, a dangling link, a name
// that is not a regular file, or any error of open.
int FileOpen(const char* path, int flags);
bool FileLockForReading(int fd);  // shared lock; false when not had in time
void FileUnlock(int fd);

// ---------------------------------------------------------------------------
// Replacing
// ---------------------------------------------------------------------------
enum class FileTarget {
  TheOneOpen,  // the file fd reads: a save of changes made to what was read
  TheNamed,    // whatever file the name leads to by now: a save of a whole new text
};

// Gives the file the bytes, under an exclusive lock; fd is a descriptor
// from FileOpen for the path. A file that already holds them is left alone.
// The new bytes go into a new file that is flushed and renamed over the old
// one, keeping its mode, group, set-id bits, ACL and extended attributes;
// where that would change the file as the user has it (other hard links,
// another owner, a folder that takes no new file, a mount point, an
// attribute that cannot be copied) it is rewritten in place instead, after
// the room for it is taken. With TheOneOpen and another file at the name by
// now, the one open is rewritten in place when a name still leads to it, and
// the save fails when none does. false when the file may not hold the bytes:
// the lock was not had, the name no longer leads to a file that may be
// written, or an error; the old bytes then stay, except after an error of
// a rewrite in place.
bool FileReplace(int fd, const char* path, const char* bytes, std::size_t size, FileTarget target);

// ---------------------------------------------------------------------------
// For tests only
// ---------------------------------------------------------------------------
// While on, every attribute a replacement would set or remove on its new
// file is refused, as a file system that takes no such attribute does.
void FileReplaceRefuseAttributes(bool on);
// Every request for memory asks allocate from now on (null: std::malloc),
// so that the settings file's switch that makes a request fail reaches
// these too. What it gives is released with std::free.
void FileReplaceSetAllocator(void* (*allocate)(std::size_t size));
