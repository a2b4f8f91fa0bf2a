// The navigation and sensor information records, field by field, for printing and for setting
// navigation fields by name.
#ifndef ZVT_TOOLS_RECORDS_H
#define ZVT_TOOLS_RECORDS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "frames.h"
#include "zvte.h"

namespace zvt_tools {

// One field as text: numbers in decimal, texts as they are, byte blocks in hex, lists of numbers
// comma-separated.
struct Field {
    enum class Kind { kNumber, kText, kHex, kNumbers };
    std::string name;
    std::string value;
    Kind kind;
};

// The eighteen navigation fields in record order, each a 32-bit word.
std::vector<Field> navigation_fields(const zvte_navigation_config &config);
// Sets the named field; false for a name that is no navigation field.
bool set_navigation_field(zvte_navigation_config *config, const std::string &name, int32_t value);

// The sensor information fields in record order; texts end at their NUL or at the field's end.
std::vector<Field> sensor_info_fields(const zvte_sensor_info &info);

// The field name of a protocol item: its own, else its name with '_' for spaces ("image_state",
// "qualifier").
std::string field_name(const ItemInfo &item);
// The fields of one whole item as every tool shows them: a number as the item's Show says, a
// block in hex (or by its length), a word list as numbers, the navigation and sensor records by
// their own fields (another record in hex).
void add_item_fields(const DecodedItem &item, std::vector<Field> *fields);

// A field's value for text output: texts quoted and escaped (quoted_text), "(none)" for an
// empty value of another kind.
std::string field_text(const Field &field);
// A field's value as JSON: numbers bare, lists as arrays, texts and hex as strings.
std::string field_json(const Field &field);
// The fields as one JSON object, in order.
std::string fields_json(const std::vector<Field> &fields);

// "name value, name value, ..." with texts quoted as field_text does.
std::string join_fields(const std::vector<Field> &fields);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_RECORDS_H
