#pragma once
// The highest polynomial order of a model's elements. The unknowns of one element grow with
// the cube of the order and the work of its assembly faster: past this order a solve takes
// hours or more than the memory holds without a word, where a finer mesh does the same job.
namespace vornel::Models {

inline constexpr int maxElementOrder = 8;

} // namespace vornel::Models
