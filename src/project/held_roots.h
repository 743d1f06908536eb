#pragma once
// The project folders that windows hold open now (`RootHold`): a path whose text lies inside one
// of them is a file of that project, wherever the caller came by it.
#include <filesystem>
#include <vector>

namespace project {

// The roots as the windows opened them, each once, in no particular order.
std::vector<std::filesystem::path> held_project_roots();

} // namespace project
