// What the protocol table's rows call: each command's library function with the values of a
// CommandValues, and the parsers of the commands' arguments on a command line.
#ifndef ZVT_TOOLS_COMMAND_CALLS_H
#define ZVT_TOOLS_COMMAND_CALLS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "protocol.h"

namespace zvt_tools {
namespace calls {

using Arguments = std::vector<std::string>;

// A command without payload or reply items, through its library function.
template <int (*Function)(zvte_connection *)>
int64_t plain(zvte_connection *connection, CommandValues *) {
    return Function(connection);
}
int64_t verify_user(zvte_connection *connection, CommandValues *values);
int64_t is_user_id_valid(zvte_connection *connection, CommandValues *values);
int64_t capture(zvte_connection *connection, CommandValues *values);
int64_t set_navigation_enabled(zvte_connection *connection, CommandValues *values);
int64_t config_navigation(zvte_connection *connection, CommandValues *values);
int64_t get_navigation_config(zvte_connection *connection, CommandValues *values);
int64_t get_sensor_info(zvte_connection *connection, CommandValues *values);
int64_t legacy_db_pre_upgrade(zvte_connection *connection, CommandValues *values);
int64_t legacy_db_upgrade(zvte_connection *connection, CommandValues *values);

bool parse_verify(const Arguments &args, CommandValues *values, std::string *error);
bool parse_user_id(const Arguments &args, CommandValues *values, std::string *error);
bool parse_capture(const Arguments &args, CommandValues *values, std::string *error);
bool parse_navigation_changes(const Arguments &args, CommandValues *values, std::string *error);
bool parse_navigation_enabled(const Arguments &args, CommandValues *values, std::string *error);
bool parse_legacy_upgrade(const Arguments &args, CommandValues *values, std::string *error);

}  // namespace calls
}  // namespace zvt_tools

#endif  // ZVT_TOOLS_COMMAND_CALLS_H
