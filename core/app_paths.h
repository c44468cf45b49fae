// Where the program lives and where it keeps its files. Main thread (the
// answers are computed once and cached).
#pragma once

#include <string>

// Folder of the running executable (assets live there).
const std::string& app_exe_folder();
// "Beside the program": the executable's folder when writable, else
// $XDG_CONFIG_HOME/sonaveil (or ~/.config/sonaveil); SONAVEIL_HOME overrides.
// Created when missing.
const std::string& app_settings_folder();
std::string app_config_path();
// The player's cache folder (temporary stream files): "cache" in the
// settings folder, created when missing.
std::string app_cache_folder();
// The program folder with one trailing "x64" level removed.
std::string player_folder();
// Absolute path of placeholder logo n (0..3; any other n means 0): the
// program folder's assets/photo/music_logo1.png to music_logo4.png. Any
// thread.
std::string app_logo_file(int n);
