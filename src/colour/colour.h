// Body colours: per-face colour maps handed to the mesh extraction, and the two colour
// diagnostic commands.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

// One face's colour as shown to the client: sRGB components 0..1 and alpha.
struct FaceRGB {
    float r = 0, g = 0, b = 0, a = 1;
};

// Face identity (address of the face's shared topology, the same for every located or
// reoriented occurrence) -> colour. Built once per prototype, shared read-only by all
// bodies that use it.
using FaceColorMap = std::unordered_map<const void*, FaceRGB>;
using SharedFaceColorMap = std::shared_ptr<const FaceColorMap>;

// --decode-colors: lists the decided colour of every placed part. Exit code.
int decodeColours(const std::string& path);
// --selftest-colors: the built-in table of conversions and decisions. Exit code.
int runColourSelfTest();
