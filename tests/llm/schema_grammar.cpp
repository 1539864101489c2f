// Prints the grammar the JSON-schema converter writes for the schema in a file.
//   schema_grammar SCHEMA.json
// Exit 0; 1 with the converter's reason on stderr when it refuses the schema; 2 when the file cannot be read.
#include "json-schema-to-grammar.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::cerr << "usage: schema_grammar SCHEMA.json\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::cerr << "schema_grammar: cannot read " << argv[1] << "\n";
        return 2;
    }
    try {
        std::cout << json_schema_to_grammar(nlohmann::ordered_json::parse(text.str()));
    } catch (const std::exception & e) {
        std::cerr << "schema_grammar: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
