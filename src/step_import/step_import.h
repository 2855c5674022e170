// STEP import as the server sees it.
#pragma once

#include <string_view>

// Removes every printer from the toolkit's default messenger, so that the geometry
// toolkit never writes to the console on its own.
void silenceToolkitMessenger();

// Version of the geometry toolkit this engine was built against ("7.6.3").
std::string_view toolkitVersion();
