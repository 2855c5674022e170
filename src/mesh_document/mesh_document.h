// The two formats that carry tessellated bodies to the client.
//
// TMSH1 document (reply of POST /step), all numbers little-endian, offsets from the start:
//   0   4  "TMSH"
//   4   4  version, u32 = 1
//   8   4  J, u32: JSON length including its 0-3 padding spaces (a multiple of 4)
//   12  4  B, u32: binary section length
//   16  J  JSON text (UTF-8) padded with spaces
//   16+J B  per mesh in "meshes" order: positions (posCount x f32), then indices
//           (idxCount x u32), back to back; 4-byte aligned because 16 and J are.
// The JSON gives each mesh's name, colour (+ "a" when below 1), optional per-face ranges
// [r,g,b,firstIndex,indexCount(,a)], and posOffset/idxOffset as byte offsets into the
// binary section with posCount/idxCount in elements.
//
// Stream record (one chunk of POST /stepstream per mesh): u32 L, L bytes of JSON (name,
// colour without alpha, optional five-element face ranges, posCount, idxCount), then the
// positions and indices, unaligned.
#pragma once

#include "tessellation/tessellation.h"

#include <cstdint>
#include <string>
#include <vector>

// Embeds the process-wide import metadata. Throws when a length would not fit 32 bits.
std::vector<std::uint8_t> writeMeshDocument(const std::vector<MeshData>& meshes, double elapsedMs,
                                            const std::string& metadata);

// One complete mesh record: the payload of one stream chunk.
std::vector<std::uint8_t> meshRecord(const MeshData& mesh);
