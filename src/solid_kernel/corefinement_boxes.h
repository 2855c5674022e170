// The box search of the toolkit's corefinement through the grid: which faces of one mesh
// may meet which edges of the other. The toolkit sorts and splits its boxes in a segment
// tree, a quarter of a 20k-triangle boolean's time; on tessellated surfaces the grid finds
// the same pairs several times faster (see box_pairs.h).
//
// The corefinement calls the box search with its own box type, by pointer; this overload
// is more specialised than the toolkit's template, so that call comes here. Candidates
// from the float grid (boxes rounded outwards) are checked against the toolkit's own
// double boxes, so the callback sees exactly the pairs the toolkit would report, in
// another order. Where the grid declines, the toolkit's search runs as before.
//
// Must be included before the corefinement: the overload has to be declared where the
// toolkit's template that calls it is defined.
#pragma once

#include <CGAL/Surface_mesh.h>
#include <CGAL/box_intersection_d.h>

#include "solid_kernel/box_pairs.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace CGAL {

using CorefinementBox =
    Box_intersection_d::Box_with_info_d<double, 3, SM_Halfedge_index, Box_intersection_d::ID_FROM_BOX_ADDRESS>;
using CorefinementBoxes = std::vector<CorefinementBox*>::iterator;

template <class Callback>
void box_intersection_d(CorefinementBoxes begin1, CorefinementBoxes end1, CorefinementBoxes begin2,
                        CorefinementBoxes end2, Callback callback, std::ptrdiff_t cutoff)
{
    // Entries and tests per box past which the grid declines (long triangles along every
    // axis); a tessellated surface makes a few dozen.
    constexpr std::size_t kCostPerBox = 256;
    const auto floatBoxes = [](CorefinementBoxes begin, CorefinementBoxes end) {
        std::vector<box_pairs::Box> boxes;
        boxes.reserve(static_cast<std::size_t>(end - begin));
        for (auto it = begin; it != end; ++it)
            boxes.push_back(box_pairs::around({(*it)->min_coord(0), (*it)->min_coord(1), (*it)->min_coord(2)},
                                              {(*it)->max_coord(0), (*it)->max_coord(1), (*it)->max_coord(2)},
                                              static_cast<std::uint32_t>(it - begin)));
        return boxes;
    };
    // Only boxes within reach of the other set count: two operands of a batch meet
    // along a short front, and the grid then spans only that.
    const auto within = [](std::vector<box_pairs::Box> boxes, const std::vector<box_pairs::Box>& other) {
        const box_pairs::Box reach = box_pairs::enclosing(other);
        boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                                   [&](const box_pairs::Box& b) { return !box_pairs::overlap(b, reach); }),
                    boxes.end());
        return boxes;
    };
    bool gridded = end1 - begin1 < UINT32_MAX && end2 - begin2 < UINT32_MAX;
    if (gridded) {
        const std::vector<box_pairs::Box> all1 = floatBoxes(begin1, end1), all2 = floatBoxes(begin2, end2);
        gridded = box_pairs::overlappingPairsAcross(within(all1, all2), within(all2, all1), kCostPerBox,
                                                    [&](std::uint32_t i, std::uint32_t j) {
                                                        CorefinementBox* a = begin1[i];
                                                        CorefinementBox* b = begin2[j];
                                                        for (int k = 0; k < 3; ++k)
                                                            if (a->min_coord(k) > b->max_coord(k) ||
                                                                b->min_coord(k) > a->max_coord(k))
                                                                return;
                                                        callback(a, b);
                                                    });
    }
    if (gridded) return;
    box_intersection_d<Sequential_tag>(begin1, end1, begin2, end2, callback,
                                       Box_intersection_d::Box_traits_d<CorefinementBox*>(), cutoff,
                                       Box_intersection_d::CLOSED, Box_intersection_d::BIPARTITE);
}

} // namespace CGAL
