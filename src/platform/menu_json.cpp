/*
 * Turns a menu tree into JSON by value, one object per item. menu_to_json makes the outer array
 * and menu_item_to_json picks the fields by kind, calling itself for the children of a submenu, so
 * the output nests as the tree does.
 */
#include "platform/menu_json.h"

#include "platform/menu_standard.h"

namespace shell {

namespace {

// The enum value is the index, so NAMES must keep the order and length of StandardItem; a new
// enumerator needs its name at the same position.
std::string_view standard_name(StandardItem which) {
    static constexpr std::string_view NAMES[] = {
        "about", "services", "hide",  "hide-others", "quit",       "close-window", "undo",     "redo",
        "cut",   "copy",     "paste", "select-all",  "fullscreen", "minimize",     "maximize", "separator"};
    return NAMES[static_cast<int>(which)];
}

support::Json accelerator_json(const std::optional<std::string> &accelerator) {
    return accelerator ? support::Json(*accelerator) : support::Json(nullptr);
}

} // namespace

support::Json menu_item_to_json(const MenuItem &item) {
    support::Json json = support::Json::object();
    switch (item.kind) {
    case MenuItem::Kind::Standard:
        json["standard"] = standard_name(item.standard);
        if (item.standard != StandardItem::Separator)
            json["title"] = shell::item_title(item);
        // Three cases stay distinct here: no accelerator leaves the field out, an empty one writes
        // null, and a custom key writes its string. Own items always have the field, with null for
        // none.
        if (item.accelerator)
            json["accelerator"] =
                item.accelerator->empty() ? support::Json(nullptr) : support::Json(*item.accelerator);
        break;
    case MenuItem::Kind::Item:
        json["id"] = item.id;
        json["label"] = item.text;
        json["enabled"] = item.enabled;
        json["accelerator"] = accelerator_json(item.accelerator);
        break;
    case MenuItem::Kind::Submenu: {
        json["id"] = item.id.empty() ? support::Json(nullptr) : support::Json(item.id);
        json["title"] = item.text;
        json["enabled"] = item.enabled;
        support::Json children = support::Json::array();
        for (const auto &child : item.items)
            children.push_back(menu_item_to_json(child));
        json["items"] = std::move(children);
        break;
    }
    }
    return json;
}

support::Json menu_to_json(const Menu &menu) {
    support::Json json = support::Json::array();
    for (const auto &item : menu.items)
        json.push_back(menu_item_to_json(item));
    return json;
}

} // namespace shell
