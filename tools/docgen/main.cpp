// orv-docgen: writes docs/ from the provider's own schema, or checks that
// docs/ is what it would write.
//
//   orv-docgen TEMPLATES DOCS          write DOCS from TEMPLATES
//   orv-docgen --check TEMPLATES DOCS  exit 1 naming every stale file
//
// Each template holds the hand-written prose of one page; the markers below
// stand for what the schema says, so help text is written once, in the code.
//   {{description}}  the provider's, resource's or data source's description
//   {{arguments}}    the table of its configurable attributes and blocks
//   {{attributes}}   the table of the attributes that only the read sets,
//                    with the attributes of each list of objects beneath it
//   {{example}}      the type's example configuration under examples/, the
//                    folder beside TEMPLATES
//   {{types}}        (index page) the table of resource and data source types
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "naming/naming.h"
#include "base/duration.h"
#include "provider/provider.h"

namespace {

namespace fs = std::filesystem;
using orv::tf::AttributeSchema;
using orv::tf::ResourceDefinition;
using orv::tf::ValueType;

constexpr std::string_view kTemplateSuffix = ".tmpl";

std::string TypeWords(ValueType type) {
  switch (type) {
    case ValueType::String: return "string";
    case ValueType::Int: return "whole number";
    case ValueType::Float: return "number";
    case ValueType::Bool: return "bool";
    case ValueType::List: return "list";
    case ValueType::Set: return "set";
    case ValueType::Map: return "map of strings";
  }
  return "value";
}

std::string TypeWords(const AttributeSchema& schema) {
  if (schema.type != ValueType::List) return TypeWords(schema.type);
  if (schema.elementAttributes) return "list of objects";
  return "list of " + TypeWords(schema.elementType) + "s";
}

// What an argument left out of the configuration holds: its default (which the
// plan shows), a value the service or the read fills in, or null.
std::string WhenNotSetText(const AttributeSchema& schema, bool isResource) {
  if (schema.required) return "";
  if (!schema.defaultValue) {
    if (!schema.computed) return "null";
    return isResource ? "filled by the service" : "filled by the read";
  }
  const orv::tf::Value& value = *schema.defaultValue;
  switch (schema.type) {
    case ValueType::String: return "`\"" + value.asString() + "\"`";
    case ValueType::Bool: return value.asBool() ? "`true`" : "`false`";
    case ValueType::Int: return "`" + std::to_string(value.asInt64().value_or(0)) + "`";
    default: return "";
  }
}

// A table cell holds one line without pipes.
std::string Cell(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += ' ';
    else if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

// The write-only arguments, under a heading of their own: what they need of
// the host and what they never become.
std::string WriteOnlyTable(const ResourceDefinition& def) {
  std::ostringstream out;
  for (const auto& [name, schema] : def.attributes) {
    if (!schema.writeOnly) continue;
    out << "| `" << name << "` | " << (schema.required ? "required" : "optional") << ", " << TypeWords(schema)
        << ", **write-only** | " << Cell(schema.description.text) << " |\n";
  }
  if (out.str().empty()) return "";
  return "\n### Write-only arguments\n\nWrite-only arguments need " + std::string(orv::tf::kWriteOnlyRelease) +
         " or later. Their values reach the provider when it applies, and are never kept in the plan or the state; "
         "they are never read back, so a change of one alone plans no change. Older versions of Terraform refuse a "
         "configuration that sets one.\n\n"
         "| argument | | description |\n|---|---|---|\n" +
         out.str();
}

std::string ArgumentTable(const ResourceDefinition& def, bool isResource) {
  const bool none = def.timeouts.empty() && std::none_of(def.attributes.begin(), def.attributes.end(), [](const auto& a) {
                      return a.second.required || a.second.optional;
                    });
  if (none) return std::string("This ") + (isResource ? "resource" : "data source") + " takes no arguments.";
  std::ostringstream out;
  out << (isResource ? "| argument | | on change | when not set | description |\n|---|---|---|---|---|\n"
                     : "| argument | | when not set | description |\n|---|---|---|---|\n");
  for (const auto& [name, schema] : def.attributes) {
    if (!schema.required && !schema.optional) continue;  // computed only: not an argument
    if (schema.writeOnly) continue;                       // in a table of their own
    std::string kind = std::string(schema.required ? "required" : "optional") + ", " + TypeWords(schema);
    if (schema.sensitive) kind += ", **sensitive**";
    out << "| `" << name << "` | " << kind << " | ";
    if (isResource) {
      const bool replaces = schema.forceNew || !def.update;
      out << (replaces ? "forces replacement" : "updates in place") << " | ";
    }
    out << WhenNotSetText(schema, isResource) << " | " << Cell(schema.description.text) << " |\n";
  }
  if (!def.timeouts.empty()) {
    std::string entries;
    for (const auto& [op, duration] : def.timeouts) {
      entries += (entries.empty() ? "" : ", ") + std::string("`") + op + "` (default `" +
                 orv::FormatDuration(duration) + "`)";
    }
    out << "| `" << orv::tf::kTimeoutsBlock << "` | optional block | " << (isResource ? " | " : "") << " | "
        << Cell(def.timeoutsDescription.text) << " Entries: " << entries << ". |\n";
  }
  std::string table = out.str() + WriteOnlyTable(def);
  table.pop_back();  // the template's line break ends the table
  return table;
}

// Rows of the attributes that only the read sets; `prefix` names the list
// whose elements they are ("clusters[*].").
void AttributeRows(const std::vector<std::pair<std::string, AttributeSchema>>& attributes, const std::string& prefix,
                   std::ostringstream& out) {
  for (const auto& [name, schema] : attributes) {
    if (prefix.empty() && (schema.required || schema.optional)) continue;  // an argument: in the other table
    out << "| `" << prefix << name << "` | " << TypeWords(schema) << " | " << Cell(schema.description.text) << " |\n";
    if (schema.elementAttributes) AttributeRows(*schema.elementAttributes, prefix + name + "[*].", out);
  }
}

std::string AttributeTable(const ResourceDefinition& def) {
  std::ostringstream out;
  out << "| attribute | | description |\n|---|---|---|\n";
  AttributeRows(def.attributes, "", out);
  std::string table = out.str();
  table.pop_back();  // the template's line break ends the table
  return table;
}

std::string TypesTable(const orv::tf::ProviderDefinition& provider) {
  std::ostringstream out;
  out << "| type | what it manages |\n|---|---|\n";
  for (const auto& [type, def] : provider.resources) {
    out << "| [`" << type << "`](resources/" << type.substr(naming::TypePrefix().size()) << ".md) | "
        << Cell(def.description.text) << " |\n";
  }
  for (const auto& [type, def] : provider.dataSources) {
    out << "| [`" << type << "`](data-sources/" << type.substr(naming::TypePrefix().size())
        << ".md) (data source) | " << Cell(def.description.text) << " |\n";
  }
  std::string table = out.str();
  table.pop_back();  // the template's line break ends the table
  return table;
}

void Replace(std::string& text, std::string_view marker, const std::string& with) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
    text.replace(at, marker.size(), with);
  }
}

std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page a template makes, or nothing when the template names no known type
// (or its example, when it asks for one, cannot be read).
std::optional<std::string> Page(const orv::tf::ProviderDefinition& provider, const fs::path& examples,
                                const fs::path& relative, std::string text) {
  const std::string folder = relative.parent_path().generic_string();
  const std::string type = naming::TypePrefix() + relative.stem().stem().string();
  if (folder.empty()) {
    Replace(text, "{{description}}", provider.description.text);
    Replace(text, "{{types}}", TypesTable(provider));
    return text;
  }
  const bool isResource = folder == "resources";
  const auto& definitions = isResource ? provider.resources : provider.dataSources;
  auto def = definitions.find(type);
  if ((folder != "resources" && folder != "data-sources") || def == definitions.end()) return std::nullopt;
  Replace(text, "{{description}}", def->second.description.text);
  Replace(text, "{{arguments}}", ArgumentTable(def->second, isResource));
  Replace(text, "{{attributes}}", AttributeTable(def->second));
  if (text.find("{{example}}") != std::string::npos) {
    auto example = ReadText(examples / folder / type / (isResource ? "resource.tf" : "data-source.tf"));
    if (!example) return std::nullopt;
    if (example->ends_with('\n')) example->pop_back();  // the template's line break ends the example
    Replace(text, "{{example}}", *example);
  }
  return text;
}

int Run(bool check, const fs::path& templates, const fs::path& docs) {
  const orv::tf::ProviderDefinition provider = provider::Provider();
  fs::path templatesFolder = fs::absolute(templates).lexically_normal();
  if (!templatesFolder.has_filename()) templatesFolder = templatesFolder.parent_path();  // it ended in a slash
  const fs::path examples = templatesFolder.parent_path() / "examples";
  int stale = 0;
  std::error_code walkError;
  for (auto it = fs::recursive_directory_iterator(templates, walkError); !walkError && it != fs::end(it);
       it.increment(walkError)) {
    const fs::path& source = it->path();
    if (!it->is_regular_file() || !source.string().ends_with(kTemplateSuffix)) continue;
    const fs::path relative = fs::relative(source, templates);
    auto text = ReadText(source);
    auto page = text ? Page(provider, examples, relative, std::move(*text)) : std::nullopt;
    if (!page) {
      std::cerr << source.string() << ": cannot be read, names no type of the provider, or its example cannot "
                << "be read\n";
      return 2;
    }
    fs::path target = docs / relative;
    target.replace_extension();  // drops ".tmpl"
    if (check) {
      if (ReadText(target) != page) {
        std::cerr << target.string() << " differs from what orv-docgen generates\n";
        ++stale;
      }
      continue;
    }
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << *page;
    if (!out) {
      std::cerr << target.string() << ": cannot be written\n";
      return 2;
    }
  }
  if (walkError) {
    std::cerr << templates.string() << ": " << walkError.message() << "\n";
    return 2;
  }
  if (stale) std::cerr << "regenerate with: orv-docgen " << templates.string() << " " << docs.string() << "\n";
  return stale ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 4 && std::string_view(argv[1]) == "--check";
  if (argc != 3 && !check) {
    std::cerr << "usage: orv-docgen [--check] TEMPLATES DOCS\n";
    return 2;
  }
  return Run(check, argv[argc - 2], argv[argc - 1]);
}
