// The command-line driver: one model and its four companion skins.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace m2lk {

// The model path less its last three bytes ("wolf.m2" gives "wolf"),
// whatever they are; a path shorter than three bytes is its own base name.
std::string baseName(const std::string& modelPath);

// The base name followed by "00.skin" to "03.skin", in conversion order.
std::array<std::string, 4> companionNames(const std::string& modelPath);

// Converts the model and then each companion skin that exists, reporting
// each failure as one line on `err`. Returns the process exit status:
// 0 when all went well, 1 when any conversion failed.
int convertModelAndSkins(char* modelPath, std::FILE* err);

} // namespace m2lk
