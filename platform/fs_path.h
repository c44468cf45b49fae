// POSIX path rules shared by the library and the web console: paths are
// UTF-8 byte strings, '/' separated, compared exactly (no letter folding).
//
// Contract: pure functions of their arguments, except FsPath_Lexical (reads
// the current folder for a relative path) and the ones that look at the
// file system (FsPath_Real, FsPath_IsDir, FsPath_IsFile, FsPath_OpenRegular,
// FsPath_UserMusicDir).
// Any thread.
#pragma once

#include <string>

// The absolute form of `in` with ".", ".." and repeated '/' folded away,
// textually (a relative path is taken from the current folder).
std::string FsPath_Lexical(const std::string& in);
// realpath(3): true and the resolved path when `in` exists.
bool FsPath_Real(const std::string& in, std::string* out);
// True when `cand` equals `parent` or continues with '/' after it. A parent
// ending in '/' ("/" itself) is its own boundary.
bool FsPath_Under(const std::string& cand, const std::string& parent);
// The part before the last '/' ("/" for a top-level name), or the path
// itself when it has none; the part after the last '/'.
std::string FsPath_Folder(const std::string& p);
std::string FsPath_Leaf(const std::string& p);
// `p` without trailing '/' characters (while more than one character is left).
std::string FsPath_TrimSlashes(const std::string& p);
bool FsPath_IsDir(const std::string& p);
bool FsPath_IsFile(const std::string& p);  // exists and is not a folder
// Opens `p` for reading when it is a regular file (after links): a FIFO,
// device or socket is refused without blocking. The descriptor (close on
// exec), or -1.
int FsPath_OpenRegular(const std::string& p);
// The user's music folder: XDG_MUSIC_DIR from user-dirs.dirs (in
// $XDG_CONFIG_HOME, else ~/.config) when that folder exists, else ~/Music
// when it exists; "" otherwise.
std::string FsPath_UserMusicDir();
