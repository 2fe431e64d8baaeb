// The commands on a board: `state`, `where` and the setters, each given the words
// after its name.
#pragma once

#include <string>
#include <vector>

int cmd_state(const std::vector<std::string>& args);
int cmd_where(const std::vector<std::string>& args);
int cmd_set_input(const std::vector<std::string>& args);
int cmd_set_temp(const std::vector<std::string>& args);
int cmd_radio(const std::vector<std::string>& args);
int cmd_line(const std::vector<std::string>& args);
