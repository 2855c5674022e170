// Body colours: per-face colour maps handed to the mesh extraction, and the colour
// self-test. The decision itself, over the toolkit's types, is in colour_toolkit.h.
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

// --selftest-colors: the built-in table of conversions and decisions. Exit code.
int runColourSelfTest();
