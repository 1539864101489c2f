#include "kyo-ordered-json.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kyo_ordered_json {

using json = nlohmann::ordered_json;

namespace {

// where each key of an object is among its entries; a small object is scanned
class key_places {
  public:
    static constexpr size_t none = static_cast<size_t>(-1);

    size_t find(const json::object_t & obj, const std::string & key) {
        if (obj.size() <= scan_most) {
            for (size_t i = 0; i < obj.size(); ++i) {
                if ((obj.begin() + i)->first == key) {
                    return i;
                }
            }
            return none;
        }
        for (; placed < obj.size(); ++placed) { // the entries not yet in the table
            places.emplace((obj.begin() + placed)->first, placed);
        }
        const auto it = places.find(key);
        return it == places.end() ? none : it->second;
    }

  private:
    static constexpr size_t scan_most = 16;
    std::unordered_map<std::string, size_t> places;
    size_t placed = 0;
};

// the value at key in obj, added at the end (null) where obj has no such key
json & slot_of(json::object_t & obj, key_places & places, std::string && key) {
    const size_t at = places.find(obj, key);
    if (at != key_places::none) {
        return (obj.begin() + at)->second;
    }
    obj.emplace_back(std::move(key), nullptr); // the vector's own append: no scan for the key
    return obj.back().second;
}

// nlohmann's SAX events built into a value, as its own DOM parser builds it
class builder {
  public:
    explicit builder(json & root) : root(root) {}

    bool null() { put(nullptr); return true; }
    bool boolean(bool v) { put(v); return true; }
    bool number_integer(json::number_integer_t v) { put(v); return true; }
    bool number_unsigned(json::number_unsigned_t v) { put(v); return true; }
    bool number_float(json::number_float_t v, const json::string_t &) { put(v); return true; }
    bool string(json::string_t & v) { put(std::move(v)); return true; }
    bool binary(json::binary_t & v) { put(json::binary(std::move(v))); return true; }
    bool start_object(std::size_t) { return start(json::value_t::object); }
    bool start_array(std::size_t) { return start(json::value_t::array); }
    bool end_object() { open.pop_back(); return true; }
    bool end_array() { open.pop_back(); return true; }
    bool key(json::string_t & k) {
        frame & top = open.back();
        slot = &slot_of(top.value->get_ref<json::object_t &>(), top.places, std::move(k));
        return true;
    }
    template <class Exception> bool parse_error(std::size_t, const std::string &, const Exception & ex) {
        throw ex;
    }

  private:
    struct frame {
        json * value; // an array or object not yet ended (its parent does not grow meanwhile)
        key_places places;
    };
    json & root;
    std::vector<frame> open;
    json * slot = nullptr; // where an object's next value goes

    bool start(json::value_t type) {
        if (open.size() >= max_depth) {
            throw json::parse_error::create(101, 0,
                "arrays and objects nested deeper than " + std::to_string(max_depth) + " levels", nullptr);
        }
        open.push_back({put(type), {}});
        return true;
    }

    json * put(json && v) {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        json & top = *open.back().value;
        if (top.is_array()) {
            auto & arr = top.get_ref<json::array_t &>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *slot = std::move(v);
        return slot;
    }
};

} // namespace

json parse(std::string_view text) {
    json root;
    builder b(root);
    json::sax_parse(text, &b);
    return root;
}

void set_all(json & to, json && from) {
    auto & dst = to.get_ref<json::object_t &>();
    auto & src = from.get_ref<json::object_t &>();
    key_places places;
    for (auto & entry : src) {
        std::string key = entry.first;
        slot_of(dst, places, std::move(key)) = std::move(entry.second);
    }
}

} // namespace kyo_ordered_json
