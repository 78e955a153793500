/*
 * Helpers over the GetManagedObjects map: one looks up an interface's properties by path, the
 * other tests ancestry by prefix and '/'.
 */
#include "bluez/ObjectTree.h"

namespace mirelo::bluez {

const Properties* InterfaceOf(const ObjectTree& tree, const std::string& path,
                              const std::string& interface) {
    const auto object = tree.find(sdbus::ObjectPath(path));
    if (object == tree.end()) return nullptr;
    const auto found = object->second.find(interface);
    return found == object->second.end() ? nullptr : &found->second;
}

bool IsBelow(const std::string& path, const std::string& parent) {
    // At least one character must follow the '/', so a path is not below itself.
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

}  // namespace mirelo::bluez
