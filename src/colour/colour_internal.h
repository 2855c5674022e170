// Pieces of the colour decision used only inside colour/.
#pragma once

#include "colour/colour_toolkit.h"

#include <Quantity_Color.hxx>

#include <string>

// "#RRGGBB" of the colour's sRGB components.
std::string occtColorToSRGB(const Quantity_Color& colour);
