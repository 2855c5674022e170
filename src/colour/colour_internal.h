// Pieces of the colour decision used only inside colour/.
#pragma once

#include "step_import/import_records.h"

#include <Quantity_Color.hxx>

#include <string>

// "#RRGGBB" of the colour's sRGB components.
std::string occtColorToSRGB(const Quantity_Color& colour);
