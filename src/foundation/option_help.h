// Reading a tool's option table from its own help text (yt-dlp and gallery-dl print optparse/argparse help:
// "    -o, --output [TYPES:]TEMPLATE     Output filename template..."). Pure; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarv::foundation {

// One option of a help text: every name it answers to (short and long, the aliases its description names
// "(Alias: --no-config)" included) and how many values follow it (the words of its metavar; 0 for a flag).
struct HelpOption {
  std::vector<std::string> names;
  int values = 0;
  bool operator==(const HelpOption&) const = default;
};

// The options of a help text in their order. Descriptions wrapped over several lines (an alias cut at a
// hyphen included) are read joined.
std::vector<HelpOption> parse_option_help(std::string_view help);

}  // namespace tarv::foundation
