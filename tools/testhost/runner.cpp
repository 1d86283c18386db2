/*
 * Carries out apply, destroy and show against a provider plugin driven through a TestHost, keeping
 * a version 4 JSON state file between runs. Apply resolves variables, orders the blocks and checks
 * the configuration first, then loads the state, configures the provider, refreshes the stored
 * objects and destroys those no longer configured. Only then is each block evaluated in dependency
 * order: expressions become HclValues, then JSON for the host, and the attributes that come back
 * enter the Scope that later blocks and outputs read. Live objects belong to the host, while
 * Runner keeps what the host does not supply, such as dependencies and sensitivity marks, and
 * SaveState merges the two. The state is saved after each object that is changed or destroyed, so
 * a run that stops midway still records what it did.
 */
#include "tools/testhost/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "framework/codec.h"

namespace testhost {

using orv::Error;
using orv::Ok;
using orv::Status;
using Json = nlohmann::json;

namespace {

// 256 shifted left by 20 bits is 268,435,456 bytes. LoadState compares the file's size with it
// before reading the whole text into memory.
constexpr std::size_t kMaxStateBytes = 256u << 20;
// Stands in for ids and attributes; hidden outputs are shown as "<sensitive>" instead.
constexpr const char* kSensitiveShown = "(sensitive value)";

Error At(const std::string& file, Position position, const std::string& what) {
  return Error(FormatPosition(file, position) + ": " + what);
}

HclValue Str(std::string s) {
  HclValue v;
  v.kind = HclValue::Kind::String;
  v.text = std::move(s);
  return v;
}

// Gives the quoted form used for display, escaped so that it reads as one literal. A "${" or "%{"
// has its first character doubled: a${b} becomes "a$${b}". A lone $ or %, also one that ends the
// string, stays single.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast matters where char is signed: bytes of a UTF-8 sequence are 0x80 and above,
        // would compare as negative, and would be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else if ((c == '$' || c == '%') && i + 1 < s.size() && s[i + 1] == '{') {
          out += c;  // written as the configuration would have to write it
          out += c;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A state value as a configuration value; `sensitive` marks the whole value.
HclValue FromState(const orv::tf::Value& v, bool sensitive) {
  HclValue out;
  out.sensitive = sensitive;
  // A value without known content keeps HclValue's default kind, the one Evaluate returns for a
  // null literal, but it still carries the sensitive mark.
  if (!v.isKnown()) return out;
  switch (v.type().kind()) {
    case Type::Kind::String:
      out.kind = HclValue::Kind::String;
      out.text = v.asString();
      break;
    case Type::Kind::Number:
      out.kind = HclValue::Kind::Number;
      out.text = v.numberText();
      break;
    case Type::Kind::Bool:
      out.kind = HclValue::Kind::Bool;
      out.flag = v.asBool();
      break;
    // The three sequence kinds collapse into one List here. The distinction is not lost for good:
    // ToConfigJson applies the target attribute's type again when the value is used.
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Tuple:
      out.kind = HclValue::Kind::List;
      for (const auto& item : v.items()) out.items.push_back(FromState(item, sensitive));
      break;
    case Type::Kind::Map:
    case Type::Kind::Object:
      out.kind = HclValue::Kind::Map;
      for (const auto& [key, member] : v.members()) out.entries[key] = FromState(member, sensitive);
      break;
    case Type::Kind::Dynamic:
      break;
  }
  return out;
}

// Used to display values from the state file. It sets no sensitive mark, so the caller has to
// decide on hiding a value before calling it.
HclValue FromJson(const Json& j, int depth = 0) {
  HclValue out;
  // The top value has depth 0, so levels 0 to 64 are converted and anything deeper becomes a
  // default value. This bounds the recursion for a deeply nested state file.
  if (depth > 64) return out;
  if (j.is_string()) return Str(j.get<std::string>());
  if (j.is_boolean()) {
    out.kind = HclValue::Kind::Bool;
    out.flag = j.get<bool>();
  } else if (j.is_number()) {
    out.kind = HclValue::Kind::Number;
    // The text is the library's own rendering of the parsed number, so 1.50 in the file is shown
    // as 1.5.
    out.text = j.dump();
  } else if (j.is_array()) {
    out.kind = HclValue::Kind::List;
    for (const auto& item : j) out.items.push_back(FromJson(item, depth + 1));
  } else if (j.is_object()) {
    out.kind = HclValue::Kind::Map;
    for (const auto& [key, member] : j.items()) out.entries[key] = FromJson(member, depth + 1);
  }
  return out;
}

// Builds the form in which outputs are stored in the state. Sensitivity is not part of the result;
// Apply records it beside the value.
Json ToPlainJson(const HclValue& v) {
  switch (v.kind) {
    case HclValue::Kind::Null: return nullptr;
    case HclValue::Kind::String: return v.text;
    case HclValue::Kind::Bool: return v.flag;
    case HclValue::Kind::Number: {
      // Parsing with exceptions turned off yields a discarded value on bad input, which is not a
      // number. Text that JSON cannot take as a number is then kept as a string.
      Json n = Json::parse(v.text, nullptr, false);
      return n.is_number() ? n : Json(v.text);
    }
    case HclValue::Kind::List: {
      Json a = Json::array();
      for (const auto& item : v.items) a.push_back(ToPlainJson(item));
      return a;
    }
    case HclValue::Kind::Map: {
      Json o = Json::object();
      for (const auto& [key, member] : v.entries) o[key] = ToPlainJson(member);
      return o;
    }
  }
  return nullptr;
}

// The host's JSON form of the value's type, as its state records outputs.
Json TypeJson(const HclValue& v) {
  switch (v.kind) {
    case HclValue::Kind::Null: return "dynamic";
    case HclValue::Kind::String: return "string";
    case HclValue::Kind::Number: return "number";
    case HclValue::Kind::Bool: return "bool";
    // Elements may differ in type, so a list is described as a tuple with one type per element:
    // ["a", 1] gives ["tuple", ["string", "number"]]. Maps become objects for the same reason.
    case HclValue::Kind::List: {
      Json elements = Json::array();
      for (const auto& item : v.items) elements.push_back(TypeJson(item));
      return Json::array({"tuple", elements});
    }
    case HclValue::Kind::Map: {
      Json attributes = Json::object();
      for (const auto& [key, member] : v.entries) attributes[key] = TypeJson(member);
      return Json::array({"object", attributes});
    }
  }
  return "dynamic";
}

// Converts a value to the attribute's type as the host does: numbers and
// bools to strings and back, collections element by element.
Result<Json> ToConfigJson(const HclValue& v, const Type& type, const std::string& where, int depth = 0) {
  // Too much nesting is an error here, not a cut as in FromJson, because a shortened value would
  // be applied as if it were the configured one.
  if (depth > 64) return Error(where + ": the value is nested too deeply");
  // Null is accepted for any type, and before the type is looked at, so it also passes for a
  // dynamic attribute and for a required one.
  if (v.kind == HclValue::Kind::Null) return Json(nullptr);
  switch (type.kind()) {
    case Type::Kind::String:
      // A number becomes a string by its text alone, so 8080 gives "8080" without a round trip
      // through a numeric type.
      if (v.kind == HclValue::Kind::String || v.kind == HclValue::Kind::Number) return Json(v.text);
      if (v.kind == HclValue::Kind::Bool) return Json(v.flag ? "true" : "false");
      return Error(where + ": a string is required");
    case Type::Kind::Number:
      // Numbers travel as JSON strings holding their decimal text, so no digits are lost to a
      // double on the way. Number literals were already made canonical by Evaluate; a string is
      // first tested and then made canonical.
      if (v.kind == HclValue::Kind::Number) return Json(v.text);
      if (v.kind == HclValue::Kind::String && orv::tf::IsDecimalNumber(v.text)) {
        return Json(orv::tf::CanonicalNumber(v.text));
      }
      return Error(where + ": a number is required");
    case Type::Kind::Bool:
      if (v.kind == HclValue::Kind::Bool) return Json(v.flag);
      if (v.kind == HclValue::Kind::String && (v.text == "true" || v.text == "false")) return Json(v.text == "true");
      return Error(where + ": a bool is required");
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Tuple: {
      if (v.kind != HclValue::Kind::List) return Error(where + ": a list is required");
      // The length has to match before the loop, which takes the i-th element type of a tuple by
      // index. Lists and sets share one element type and may have any length; duplicates in a set
      // are passed on as written.
      if (type.kind() == Type::Kind::Tuple && type.elements().size() != v.items.size()) {
        return Error(where + ": a list of " + std::to_string(type.elements().size()) + " elements is required");
      }
      Json out = Json::array();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        const Type& element = type.kind() == Type::Kind::Tuple ? type.elements()[i] : type.element();
        // The path grows with each level, so a bad third element of tags is reported as tags[2],
        // and a bad map member as tags["key"].
        auto item = ToConfigJson(v.items[i], element, where + "[" + std::to_string(i) + "]", depth + 1);
        if (!item.ok()) return item;
        out.push_back(std::move(*item));
      }
      return out;
    }
    case Type::Kind::Map:
    case Type::Kind::Object: {
      if (v.kind != HclValue::Kind::Map) return Error(where + ": a map is required");
      Json out = Json::object();
      for (const auto& [key, member] : v.entries) {
        // Both branches below replace this initial pointer: a map has one type for all members, an
        // object one for each name. Names the object type lacks are refused, but attributes
        // missing from the value are neither added nor reported.
        const Type* element = &type;
        if (type.kind() == Type::Kind::Map) {
          element = &type.element();
        } else {
          auto it = type.attributes().find(key);
          if (it == type.attributes().end()) return Error(where + ": unexpected attribute \"" + key + "\"");
          element = &it->second;
        }
        auto item = ToConfigJson(member, *element, where + "[\"" + key + "\"]", depth + 1);
        if (!item.ok()) return item;
        out[key] = std::move(*item);
      }
      return out;
    }
    case Type::Kind::Dynamic:
      break;
  }
  return Error(where + ": attributes of dynamic type are not supported by orv-testhost");
}

// Nodes ordered so that each follows its dependencies; nodes outside `nodes` are ignored.
Result<std::vector<std::string>> TopologicalOrder(const std::vector<std::string>& nodes,
                                                  const std::map<std::string, std::set<std::string>>& dependencies) {
  // Depth-first walk that appends a node once all its dependencies have been appended. For nodes
  // a, b, c where a depends on c, the result is c, a, b: the declaration order, except where a
  // dependency has to come earlier.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i], i);
  std::vector<std::vector<std::size_t>> edges(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto it = dependencies.find(nodes[i]);
    if (it == dependencies.end()) continue;
    for (const auto& d : it->second) {
      auto target = index.find(d);
      if (target != index.end()) edges[i].push_back(target->second);
    }
    std::sort(edges[i].begin(), edges[i].end());  // declaration order among equals
  }
  // New nodes have not been reached, Open ones are on the current path, and Done ones are already
  // in the order. Meeting an Open node again means the path has closed into a cycle.
  enum class Mark { New, Open, Done };
  std::vector<Mark> marks(nodes.size(), Mark::New);
  std::vector<std::string> order;
  // Iterative, so that a long chain in a hostile file cannot exhaust the stack.
  for (std::size_t root = 0; root < nodes.size(); ++root) {
    if (marks[root] != Mark::New) continue;
    // Each entry is a node and the index of its next edge to follow, which is what a recursive
    // version would keep in its stack frame.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
    marks[root] = Mark::Open;
    while (!stack.empty()) {
      // Both names refer into the stack's last element. The emplace_back below may move the
      // elements, so the edge is copied and the counter advanced first, and neither name is used
      // after the push.
      auto& [node, next] = stack.back();
      if (next < edges[node].size()) {
        std::size_t d = edges[node][next++];
        if (marks[d] == Mark::Open) {
          std::string cycle;
          bool in = false;
          // Only the part of the path from the repeated node on belongs to the cycle. With a, b, c
          // on the stack and c depending on b, the message is "cycle: b -> c -> b". ApplyOrder
          // takes the first address back out of this text, so the two must agree on its form.
          for (const auto& [n, unused] : stack) {
            in = in || n == d;
            if (in) cycle += nodes[n] + " -> ";
          }
          return Error("cycle: " + cycle + nodes[d]);
        }
        if (marks[d] == Mark::New) {
          marks[d] = Mark::Open;
          stack.emplace_back(d, 0);
        }
      } else {
        marks[node] = Mark::Done;
        order.push_back(nodes[node]);
        stack.pop_back();
      }
    }
  }
  return order;
}

// Descends into nested blocks, so a reference at any depth counts as a dependency of the whole
// resource. The pointers lead into the configuration and are valid only while it stays alive and
// unchanged.
void CollectBodyReferences(const std::vector<Attribute>& attributes, const std::vector<Block>& blocks,
                           std::vector<const Expr*>& out) {
  for (const auto& a : attributes) CollectReferences(a.value, out);
  for (const auto& b : blocks) CollectBodyReferences(b.attributes, b.blocks, out);
}

std::vector<const Expr*> ReferencesOf(const ResourceConfig& r) {
  std::vector<const Expr*> refs;
  CollectBodyReferences(r.attributes, r.blocks, refs);
  return refs;
}

// The expression must be a reference with at least one part, and with a second one after "var",
// since both are read without a test. Only the existence of the target is checked here; whether it
// has the named attribute needs the provider's schema and is left to CheckConfiguration.
Status CheckReference(const Configuration& config, const Expr& ref) {
  if (ref.reference[0] == "var") {
    if (!config.findVariable(ref.reference[1])) {
      return At(config.fileName, ref.position, "reference to the undeclared variable \"" + ref.reference[1] + "\"");
    }
    return Ok();
  }
  std::string address = ref.referencedAddress();
  if (!config.find(address)) {
    bool data = ref.reference[0] == "data";
    return At(config.fileName, ref.position,
              "reference to the undeclared " + std::string(data ? "data source" : "resource") + " \"" + address + "\"");
  }
  return Ok();
}

// Whole seconds, cut and not rounded: 0.9 s gives "0s" and 3725 s gives "1h2m5s". Once there are
// hours, zero minutes are still written, as in "1h0m5s".
std::string FormatElapsed(std::chrono::steady_clock::duration elapsed) {
  long total = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

// Compact JSON. Invalid UTF-8 is replaced by the replacement character, where the library's
// default handler would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The host's proposal: configured values, and for computed attributes left
// unset, the prior value.
orv::tf::Value ProposedNewState(const BlockSchemaInfo& schema, const orv::tf::Value& prior,
                                const orv::tf::Value& config) {
  orv::tf::Value proposed = config;
  for (const auto& [name, attr] : schema.attributes) {
    // Only an attribute that is both unset and computed falls back to the prior value. One that is
    // merely optional stays null, so deleting it from the configuration proposes its removal.
    // Blocks are taken as configured.
    if (config.attribute(name).isNull() && attr.computed) {
      proposed.setAttribute(name, prior.isKnown() ? prior.attribute(name) : orv::tf::Value::Null(attr.type));
    }
  }
  return proposed;
}

// What the state file holds beside the attributes.
struct InstanceInfo {
  std::string type;
  std::string rawAttributes;  // until the instance is refreshed
  // Decoded bytes, as read from the file. SaveState prefers the host's copy when that is not
  // empty.
  std::string privateData;
  bool tainted = false;
  // Managed addresses only, direct and indirect. They are stored so that a later run can order
  // destruction without the configuration.
  std::vector<std::string> dependencies;
  std::set<std::string> sensitive;  // attributes set from sensitive values
};

// A replacement counts once under added and once under destroyed.
struct Counts {
  int added = 0, changed = 0, destroyed = 0;
};

// Holds one command's run from loading the state to the last save. An object's live value is in
// host_.state(), everything else about it in info_ under the same "type.name" address, and the two
// have to be kept in step. The host, configuration and streams are borrowed and must outlive the
// runner.
class Runner {
 public:
  // The configuration pointer is null for Show alone, which does not read it. Output goes to the
  // standard streams unless the options name others.
  Runner(TestHost& host, const Configuration* config, const RunOptions& options)
      : host_(host), config_(config), options_(options),
        out_(options.out ? *options.out : std::cout), err_(options.err ? *options.err : std::cerr) {}

  int Apply();
  int Destroy();
  int Show();

 private:
  // Prints the error and returns the command's exit status, so that callers can write return
  // Fail(...). Refuse does the same for steps that answer with a bool; callers of such a step
  // return 1 without printing again.
  int Fail(const std::string& what) {
    err_ << "\nError: " << what << "\n" << std::flush;
    return 1;
  }
  bool Refuse(const std::string& what) {
    Fail(what);
    return false;
  }
  void PrintDiagnostics(const Diagnostics& diagnostics, const std::string& address);
  bool ReportViolations();
  const BlockSchemaInfo* SchemaOf(const std::string& type, bool data) const;
  bool IsSensitive(const std::string& address, const std::string& type, const std::string& attribute) const;
  std::string IdText(const std::string& address) const;

  Status CheckConfiguration();
  Result<Json> BuildBody(const std::vector<Attribute>& attributes, const std::vector<Block>& blocks,
                         const BlockSchemaInfo& schema, const std::string& where, const Scope* scope,
                         std::set<std::string>* marks);
  std::map<std::string, std::vector<std::string>> ManagedDependencies(
      const std::map<std::string, std::set<std::string>>& direct) const;

  Status LoadState();
  Status SaveState();
  Status Prepare();  // configure the provider, refresh what the state holds

  bool RefreshOne(const std::string& address);
  bool DestroyOne(const std::string& address);
  bool ReadOne(const ResourceConfig& r, const std::string& configJson);
  bool ApplyOne(const ResourceConfig& r, const std::string& configJson, const std::set<std::string>& marks,
                Counts& counts);
  Result<std::string> PreviewAction(const ResourceConfig& r, const std::string& configJson);

  template <typename Call>
  auto WithProgress(const std::string& address, const std::string& verb, Call call)
      -> std::pair<decltype(call()), std::chrono::steady_clock::duration>;

  TestHost& host_;
  const Configuration* config_;
  RunOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  // Index of the first violation not yet printed. The host keeps its list across steps, so this is
  // what makes each one appear once.
  std::size_t violationsSeen_ = 0;

  // The state file's own data.
  bool stateExisted_ = false;
  // Read from the file and raised by one on each save.
  int64_t serial_ = 0;
  std::string lineage_;
  // Filled from the state file and by ApplyOne, and reduced when an object is destroyed or found
  // gone.
  std::map<std::string, InstanceInfo> info_;
  // Set by LoadState and not shortened afterwards, so after a refresh its users must ask the host
  // whether an object still exists.
  std::vector<std::string> stateOrder_;  // addresses as the file listed them
  // The previous run's outputs stay here, and in each save made along the way, until the command
  // has finished its objects and replaces them.
  Json outputs_ = Json::object();

  Scope scope_;
  std::map<std::string, std::vector<std::string>> dependencies_;  // this run's, managed only
};

// Runs the call on a second thread while this one prints a line per interval, and returns the
// result with the time taken. The call may capture locals by reference, because this function does
// not return before the call has ended; an exception from it is rethrown by get().
template <typename Call>
auto Runner::WithProgress(const std::string& address, const std::string& verb, Call call)
    -> std::pair<decltype(call()), std::chrono::steady_clock::duration> {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::future<decltype(call())> done;
  try {
    // The async policy has to be named. Under the default policy the call could be deferred, and
    // wait_until would then report neither a timeout nor readiness, so the loop below would not
    // end.
    done = std::async(std::launch::async, call);
  } catch (const std::system_error&) {
    auto result = call();  // no thread to spare: run it here, without progress lines
    return {std::move(result), Clock::now() - start};
  }
  // Deadlines are counted from the start and not from the last line, so printing delays do not add
  // up: with a 10 s interval the lines fall due at 10, 20 and 30 s. The interval has to be
  // positive.
  for (int k = 1; done.wait_until(start + k * options_.progressInterval) != std::future_status::ready; ++k) {
    out_ << address << ": Still " << verb << "... [" << FormatElapsed(Clock::now() - start) << " elapsed]"
         << std::endl;
  }
  auto result = done.get();
  return {std::move(result), Clock::now() - start};
}

// Prints warnings and errors alike and leaves the decision on failure to the caller. An empty
// address, as for provider configuration, leaves out the "with" line.
void Runner::PrintDiagnostics(const Diagnostics& diagnostics, const std::string& address) {
  for (const auto& d : diagnostics) {
    err_ << "\n" << (d.warning ? "Warning: " : "Error: ") << d.summary << "\n";
    if (!address.empty()) {
      err_ << "\n  with " << address;
      if (!d.attribute.empty()) err_ << ", attribute " << orv::tf::PathToString(d.attribute);
      err_ << "\n";
    }
    if (!d.detail.empty()) err_ << "\n" << d.detail << "\n";
  }
  err_ << std::flush;
}

// The real host refuses such answers: each is an error.
bool Runner::ReportViolations() {
  const auto& violations = host_.violations();
  bool any = false;
  for (; violationsSeen_ < violations.size(); ++violationsSeen_) {
    Fail(violations[violationsSeen_]);
    any = true;
  }
  return any;
}

// Returns null for a type the provider does not have. CheckConfiguration refuses such types, which
// is why later steps of Apply use the pointer without a test. It points into the host's schema.
const BlockSchemaInfo* Runner::SchemaOf(const std::string& type, bool data) const {
  const auto& map = data ? host_.schema().dataSources : host_.schema().resources;
  auto it = map.find(type);
  return it == map.end() ? nullptr : &it->second;
}

// An attribute is sensitive if its configured value came from something sensitive, as recorded in
// info_, or if the schema says so. The schema looked up is that of resources, so this is not for
// data sources.
bool Runner::IsSensitive(const std::string& address, const std::string& type, const std::string& attribute) const {
  auto info = info_.find(address);
  if (info != info_.end() && info->second.sensitive.count(attribute)) return true;
  const BlockSchemaInfo* schema = SchemaOf(type, false);
  if (!schema) return false;
  auto it = schema->attributes.find(attribute);
  return it != schema->attributes.end() && it->second.sensitive;
}

std::string Runner::IdText(const std::string& address) const {
  std::string type;
  std::string id;
  auto instance = host_.state().find(address);
  auto info = info_.find(address);
  // Text still held in rawAttributes means the object has not been refreshed, so its id is read
  // from there. After a refresh the text is empty and the host's live value is used.
  if (info != info_.end() && !info->second.rawAttributes.empty()) {
    type = info->second.type;
    Json attributes = Json::parse(info->second.rawAttributes, nullptr, false);
    if (attributes.is_object() && attributes.contains("id") && attributes["id"].is_string()) {
      id = attributes["id"].get<std::string>();
    }
  } else if (instance != host_.state().end()) {
    type = instance->second.type;
    const orv::tf::Value& v = instance->second.state.attribute("id");
    if (v.isKnown() && v.type().kind() == Type::Kind::String) id = v.asString();
  }
  // An object without a readable id adds nothing to the progress line.
  if (id.empty()) return "";
  return " [id=" + (IsSensitive(address, type, "id") ? std::string(kSensitiveShown) : id) + "]";
}

// Names of the block's attributes and nested blocks, and with a scope their values.
Result<Json> Runner::BuildBody(const std::vector<Attribute>& attributes, const std::vector<Block>& blocks,
                               const BlockSchemaInfo& schema, const std::string& where, const Scope* scope,
                               std::set<std::string>* marks) {
  const std::string& file = config_->fileName;
  Json body = Json::object();
  for (const auto& a : attributes) {
    auto it = schema.attributes.find(a.name);
    if (it == schema.attributes.end()) {
      if (schema.blocks.count(a.name)) {
        return At(file, a.position, "\"" + a.name + "\" is a block: write " + a.name + " { ... }");
      }
      return At(file, a.position, "an argument \"" + a.name + "\" is not expected in " + where);
    }
    // Computed without being optional or required means that only the provider may set it.
    if (it->second.computed && !it->second.optional && !it->second.required) {
      return At(file, a.position, "\"" + a.name + "\" cannot be set: the provider decides its value");
    }
    // Without a scope this is the check made before anything is applied: names and nesting are
    // verified, but no expression is evaluated.
    if (!scope) continue;
    auto value = Evaluate(a.value, *scope, file);
    if (!value.ok()) return value.takeError();
    auto converted = ToConfigJson(*value, it->second.type, a.name);
    // The converter's message already starts with the attribute's name and inner path, giving for
    // example "invalid value for tags[2]: a string is required".
    if (!converted.ok()) return At(file, a.value.position, "invalid value for " + converted.error().message());
    body[a.name] = std::move(*converted);
    // Evaluate marks a list or map as sensitive when any element is, so one sensitive element
    // marks the whole attribute.
    if (marks && value->sensitive) marks->insert(a.name);
  }
  for (const auto& b : blocks) {
    auto it = schema.blocks.find(b.type);
    if (it == schema.blocks.end()) {
      return At(file, b.position, "blocks of type \"" + b.type + "\" are not expected in " + where);
    }
    if (!b.labels.empty()) return At(file, b.position, "a " + b.type + " block has no labels");
    // The body gets an entry for each block even when no values are evaluated, so a repeated block
    // is caught in both modes.
    if (body.contains(b.type)) return At(file, b.position, "only one " + b.type + " block is allowed");
    auto nested = BuildBody(b.attributes, b.blocks, it->second, "a " + b.type + " block", scope, nullptr);
    if (!nested.ok()) return nested;
    body[b.type] = std::move(*nested);
  }
  return body;
}

// What can be checked before anything is applied: types, names, references
// and outputs that would show sensitive values.
Status Runner::CheckConfiguration() {
  const std::string& file = config_->fileName;
  // This loop has to finish before the references are checked: it guarantees a schema for every
  // declared type, and checkReference then uses the target's schema without a null test.
  for (const auto& r : config_->resources) {
    const BlockSchemaInfo* schema = SchemaOf(r.type, r.data);
    if (!schema) {
      return At(file, r.position, "the provider has no " + std::string(r.data ? "data source" : "resource") +
                                      " type \"" + r.type + "\"");
    }
    auto body = BuildBody(r.attributes, r.blocks, *schema, r.address(), nullptr, nullptr);
    if (!body.ok()) return body.takeError();
  }
  // Adds to the flag and does not reset it, so after several references it tells whether at least
  // one was sensitive.
  auto checkReference = [&](const Expr& ref, bool* sensitive) -> Status {
    if (ref.reference[0] == "var") {
      if (const Variable* v = config_->findVariable(ref.reference[1])) *sensitive = *sensitive || v->sensitive;
      return Ok();
    }
    const ResourceConfig* target = config_->find(ref.referencedAddress());
    if (!target) return Ok();  // reported by ApplyOrder
    const BlockSchemaInfo* schema = SchemaOf(target->type, target->data);
    // The last part names the attribute for both forms: "id" in type.name.id and in
    // data.type.name.id. A nested block's name is accepted too.
    const std::string& attribute = ref.reference.back();
    auto it = schema->attributes.find(attribute);
    if (it == schema->attributes.end() && !schema->blocks.count(attribute)) {
      return At(file, ref.position, target->address() + " has no attribute \"" + attribute + "\"");
    }
    if (it != schema->attributes.end()) *sensitive = *sensitive || it->second.sensitive;
    return Ok();
  };
  for (const auto& r : config_->resources) {
    for (const Expr* ref : ReferencesOf(r)) {
      // Resources may take sensitive values, so the flag is dropped here and only a missing
      // attribute is an error.
      bool sensitive = false;
      ORV_RETURN_IF_ERROR(checkReference(*ref, &sensitive));
    }
  }
  for (const auto& o : config_->outputs) {
    std::vector<const Expr*> refs;
    CollectReferences(o.value, refs);
    bool sensitive = false;
    for (const Expr* ref : refs) ORV_RETURN_IF_ERROR(checkReference(*ref, &sensitive));
    // Catches what variables and schemas reveal, before anything is changed. A resource attribute
    // that became sensitive through its configured value shows up only later, so Apply tests the
    // evaluated output again.
    if (sensitive && !o.sensitive) {
      return At(file, o.position, "output \"" + o.name + "\" refers to sensitive values: add sensitive = true");
    }
  }
  return Ok();
}

// Each managed address's dependencies through any chain of references.
std::map<std::string, std::vector<std::string>> Runner::ManagedDependencies(
    const std::map<std::string, std::set<std::string>>& direct) const {
  std::map<std::string, std::vector<std::string>> result;
  for (const auto& [address, unused] : direct) {
    // Data sources get no entry of their own, as they are not kept in the state, but the walk
    // still passes through them. If a refers to data.b and data.b refers to c, then a is recorded
    // as depending on c.
    if (address.rfind("data.", 0) == 0) continue;
    std::set<std::string> seen;
    std::vector<std::string> pending(direct.at(address).begin(), direct.at(address).end());
    while (!pending.empty()) {
      std::string next = pending.back();
      pending.pop_back();
      // An address already seen is not expanded again, so shared dependencies are handled once and
      // the walk ends even on a loop.
      if (!seen.insert(next).second) continue;
      auto it = direct.find(next);
      if (it != direct.end()) pending.insert(pending.end(), it->second.begin(), it->second.end());
    }
    for (const auto& d : seen) {
      if (d.rfind("data.", 0) != 0 && d != address) result[address].push_back(d);
    }
  }
  return result;
}

// Fills info_, stateOrder_, outputs_, serial_ and lineage_, and passes nothing to the host;
// Prepare does that. Malformed entries stop the run, since a later save rewrites the file from
// what was understood here.
Status Runner::LoadState() {
  const std::string& path = options_.statePath;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as an empty state. Any other failure is an error, because going
    // on would end in replacing a state that could not be read.
    if (errno != ENOENT) return Error("cannot read the state file " + path + ": " + std::strerror(errno));
    std::random_device random;
    char buf[40];
    // Three groups of eight hex digits, two hyphens and the terminator take 27 bytes. A new state
    // gets a random lineage; an existing one keeps what its file says.
    std::snprintf(buf, sizeof buf, "%08x-%08x-%08x", random(), random(), random());
    lineage_ = buf;
    return Ok();
  }
  if (!S_ISREG(st.st_mode)) return Error("the state file " + path + " is not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxStateBytes) return Error("the state file " + path + " is too large");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return Error("cannot read the state file " + path);
  stateExisted_ = true;
  // Parsing does not throw: broken or empty text gives a discarded value, which fails the object
  // test below.
  Json doc = Json::parse(text.str(), nullptr, false);
  auto invalid = [&](const std::string& what) { return Error("invalid state file " + path + ": " + what); };
  if (!doc.is_object()) return invalid("not a JSON object");
  if (!doc.contains("version") || doc["version"] != 4) return invalid("\"version\" must be 4");
  if (doc.contains("serial") && doc["serial"].is_number_integer()) serial_ = doc["serial"].get<int64_t>();
  if (doc.contains("lineage") && doc["lineage"].is_string()) lineage_ = doc["lineage"].get<std::string>();
  if (doc.contains("outputs") && doc["outputs"].is_object()) outputs_ = doc["outputs"];
  if (!doc.contains("resources")) return Ok();
  if (!doc["resources"].is_array()) return invalid("\"resources\" must be a list");
  std::size_t i = 0;
  for (const auto& resource : doc["resources"]) {
    std::string at = "resources[" + std::to_string(i++) + "]";
    if (!resource.is_object()) return invalid(at + " must be an object");
    // Data source entries are skipped and, as saves are built from info_, are not written back
    // either.
    if (resource.contains("mode") && resource["mode"] != "managed") continue;
    if (!resource.contains("type") || !resource["type"].is_string() || !resource.contains("name") ||
        !resource["name"].is_string()) {
      return invalid(at + " needs \"type\" and \"name\"");
    }
    std::string type = resource["type"].get<std::string>();
    std::string address = type + "." + resource["name"].get<std::string>();
    if (!resource.contains("instances") || !resource["instances"].is_array()) {
      return invalid(at + ".instances must be a list");
    }
    const Json& instances = resource["instances"];
    // A resource without instances has nothing to manage. More than one is refused below because
    // an address here has no index to tell them apart.
    if (instances.empty()) continue;
    if (instances.size() != 1) return invalid(at + " holds more than one instance");
    const Json& instance = instances[0];
    if (!instance.is_object() || !instance.contains("attributes") || !instance["attributes"].is_object()) {
      return invalid(at + ".instances[0].attributes must be an object");
    }
    // Addresses are the keys of info_, so a second entry would silently replace the first and its
    // object would be forgotten.
    if (info_.count(address)) return invalid(address + " is listed twice");
    InstanceInfo info;
    info.type = type;
    // Kept as JSON text because PutRawState hands the host the stored attributes in raw form; a
    // non-empty text also marks the object as not yet refreshed.
    info.rawAttributes = Dump(instance["attributes"]);
    if (instance.contains("private") && instance["private"].is_string()) {
      auto decoded = orv::Base64Decode(instance["private"].get<std::string>());
      if (!decoded.ok()) return invalid(at + ".instances[0].private is not base64");
      info.privateData = *decoded;
    }
    info.tainted = instance.contains("status") && instance["status"] == "tainted";
    if (instance.contains("dependencies") && instance["dependencies"].is_array()) {
      for (const auto& d : instance["dependencies"]) {
        if (d.is_string()) info.dependencies.push_back(d.get<std::string>());
      }
    }
    if (instance.contains("sensitive_attributes") && instance["sensitive_attributes"].is_array()) {
      for (const auto& p : instance["sensitive_attributes"]) {
        // Only the first step of each path is used, so a path to a nested value marks the whole
        // top-level attribute.
        if (p.is_array() && !p.empty() && p[0].is_object() && p[0].contains("value") && p[0]["value"].is_string()) {
          info.sensitive.insert(p[0]["value"].get<std::string>());
        }
      }
    }
    info_[address] = std::move(info);
    stateOrder_.push_back(address);
  }
  return Ok();
}

// Written whole to a private file, then renamed over the old one: the state
// holds secrets, and a crash must not leave half a file.
Status Runner::SaveState() {
  Json resources = Json::array();
  for (const auto& [address, info] : info_) {
    auto live = host_.state().find(address);
    // With neither stored text nor a live object there is nothing to record.
    if (info.rawAttributes.empty() && live == host_.state().end()) continue;
    Json instance = Json::object();
    instance["schema_version"] = 0;
    // Attributes that have not been refreshed go back as they were read. Otherwise the host's
    // value is encoded with the type from the schema.
    if (!info.rawAttributes.empty()) {
      instance["attributes"] = Json::parse(info.rawAttributes, nullptr, false);
    } else {
      auto type = host_.StateType(info.type);
      if (!type.ok()) return type.takeError();
      instance["attributes"] = Json::parse(orv::tf::EncodeJson(live->second.state, *type), nullptr, false);
    }
    std::string privateData = info.privateData;
    bool tainted = info.tainted;
    if (live != host_.state().end()) {
      // The host's private data wins when there is any; the loaded copy is the fallback. For the
      // tainted flag, one of the two sides is enough.
      if (!live->second.privateData.empty()) privateData = live->second.privateData;
      tainted = tainted || live->second.tainted;
    }
    if (!privateData.empty()) instance["private"] = orv::Base64Encode(privateData);
    if (tainted) instance["status"] = "tainted";
    // Attributes the schema declares sensitive are stored together with those marked through their
    // values, so the file carries the full list.
    std::set<std::string> sensitive = info.sensitive;
    if (const BlockSchemaInfo* schema = SchemaOf(info.type, false)) {
      for (const auto& [name, attr] : schema->attributes) {
        if (attr.sensitive) sensitive.insert(name);
      }
    }
    Json paths = Json::array();
    // Each mark is a path with one step, such as [{"type": "get_attr", "value": "password"}], the
    // shape that LoadState reads back.
    for (const auto& name : sensitive) paths.push_back(Json::array({{{"type", "get_attr"}, {"value", name}}}));
    instance["sensitive_attributes"] = paths;
    instance["dependencies"] = info.dependencies;
    // Skips the type and the dot after it: for random_id.a the name is "a". The provider name
    // below is the type up to its first underscore, here "random"; a type without one is used
    // whole.
    std::string name = address.substr(info.type.size() + 1);
    std::string providerName = info.type.substr(0, info.type.find('_'));
    resources.push_back({{"mode", "managed"},
                         {"type", info.type},
                         {"name", name},
                         {"provider", "provider[\"registry.terraform.io/hashicorp/" + providerName + "\"]"},
                         {"instances", Json::array({instance})}});
  }
  // The serial rises with each attempt to save: a file loaded with serial 7 is written with 8 the
  // first time and 9 the next.
  Json doc = {{"version", 4},       {"terraform_version", "orv-testhost"}, {"serial", ++serial_},
              {"lineage", lineage_}, {"outputs", outputs_},                 {"resources", resources}};
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

  const std::string& path = options_.statePath;
  // The temporary file lies beside the target, so the rename stays within one file system and
  // replaces the old state in one step. The process id keeps concurrent runs from sharing a name.
  std::string temporary = path + ".tmp." + std::to_string(getpid());
  // Removes what an interrupted run with the same process id may have left, on which O_EXCL would
  // fail.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error("cannot write the state file " + temporary + ": " + std::strerror(errno));
  bool ok = fchmod(fd, 0600) == 0;  // whatever the umask
  // A write may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated; a write of zero bytes counts as a failure and does not loop
  // forever.
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // Taken before close, which may change errno.
  int saved = errno;
  // The close comes first in the condition so that the descriptor is released even when writing
  // failed.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  // On any failure the previous state file is still in place; only the temporary one is removed.
  if (!ok) {
    unlink(temporary.c_str());
    return Error("cannot write the state file " + path + ": " + std::strerror(saved));
  }
  return Ok();
}

bool Runner::RefreshOne(const std::string& address) {
  out_ << address << ": Refreshing state..." << IdText(address) << std::endl;
  auto refreshed = host_.Refresh(address);
  if (!refreshed.ok()) return Refuse(address + ": " + refreshed.error().message());
  PrintDiagnostics(refreshed->diagnostics, address);
  // ReportViolations stands first so that it runs, and prints, even when the answer itself already
  // failed. The same order is used after destroying and applying.
  if (ReportViolations() || !refreshed->ok()) return false;
  InstanceInfo& info = info_[address];
  // Empty text is the sign that the host's value now counts. The reference must not be used after
  // the erase on the next line.
  info.rawAttributes.clear();
  if (!host_.has(address)) info_.erase(address);  // gone at the service
  return true;
}

Status Runner::Prepare() {
  // Configuration comes first, since the refreshes below already call the configured provider.
  auto configured = host_.Configure();
  if (!configured.ok()) return configured.takeError();
  PrintDiagnostics(*configured, "");
  if (HasErrors(*configured)) return Error("the provider could not be configured");
  for (const auto& address : stateOrder_) {
    // An object the host already holds is left as it is and not overwritten with the file's older
    // copy.
    if (!host_.state().count(address)) {
      const InstanceInfo& info = info_[address];
      host_.PutRawState(address, info.type, info.rawAttributes, info.privateData, info.tainted);
    }
  }
  // Starts only after all stored objects have been handed over. RefreshOne may erase from info_,
  // which does not disturb this loop over stateOrder_.
  for (const auto& address : stateOrder_) {
    if (!RefreshOne(address)) return Error("refreshing " + address + " failed");
  }
  return Ok();
}

// The address must not be a reference to a key in info_: the erase below would destroy it while
// later lines still use it.
bool Runner::DestroyOne(const std::string& address) {
  out_ << address << ": Destroying..." << IdText(address) << std::endl;
  auto [destroyed, elapsed] = WithProgress(address, "destroying", [this, &address] { return host_.Destroy(address); });
  if (!destroyed.ok()) return Refuse(address + ": " + destroyed.error().message());
  PrintDiagnostics(destroyed->diagnostics, address);
  bool failed = ReportViolations() || !destroyed->ok();
  // Only a clean result drops the entry. After a failure it stays, so the save below still records
  // the object as the host now has it.
  if (!failed) {
    info_.erase(address);
    out_ << address << ": Destruction complete after " << FormatElapsed(elapsed) << std::endl;
  }
  // Saved after a failed destroy too, because the attempt may have changed the object or its
  // flags.
  Status saved = SaveState();
  if (!saved.ok()) return Refuse(saved.error().message());
  return !failed;
}

bool Runner::ReadOne(const ResourceConfig& r, const std::string& configJson) {
  const std::string address = r.address();
  out_ << address << ": Reading..." << std::endl;
  auto [read, elapsed] =
      WithProgress(address, "reading", [this, &r, &configJson] { return host_.ReadData(r.type, configJson); });
  if (!read.ok()) return Refuse(address + ": " + read.error().message());
  PrintDiagnostics(read->diagnostics, address);
  if (ReportViolations() || !read->ok()) return false;
  // Not null here, as CheckConfiguration has already found this type.
  const BlockSchemaInfo* schema = SchemaOf(r.type, true);
  // The result goes into the scope only. Data sources are read again on each run and do not enter
  // the state.
  auto& attributes = scope_.objects[address];
  for (const auto& [name, value] : read->state.members()) {
    auto it = schema->attributes.find(name);
    attributes[name] = FromState(value, it != schema->attributes.end() && it->second.sensitive);
  }
  const orv::tf::Value& id = read->state.attribute("id");
  std::string idText = id.isKnown() && id.type().kind() == Type::Kind::String ? " [id=" + id.asString() + "]" : "";
  out_ << address << ": Read complete after " << FormatElapsed(elapsed) << idText << std::endl;
  return true;
}

// Plans the change as the host's plan step would, to say what apply will do.
Result<std::string> Runner::PreviewAction(const ResourceConfig& r, const std::string& configJson) {
  const std::string address = r.address();
  // Asks the plugin directly through the client and leaves the host's record of the object alone.
  // The object must already exist in the host, since its prior state is fetched with at().
  auto config = host_.ConfigValue(r.type, configJson);
  if (!config.ok()) return config.takeError();
  auto validated = host_.client().ValidateResourceConfig(r.type, *config);
  if (!validated.ok()) return validated.takeError();
  if (HasErrors(*validated)) {
    PrintDiagnostics(*validated, address);
    // An empty message tells ApplyOne that the diagnostics have been printed and no further error
    // line is wanted.
    return Error("");
  }
  auto stateType = host_.StateType(r.type);
  if (!stateType.ok()) return stateType.takeError();
  const ResourceInstance& prior = host_.state().at(address);
  auto plan = host_.client().PlanResourceChange(r.type, *stateType, prior.state,
                                                ProposedNewState(*SchemaOf(r.type, false), prior.state, *config),
                                                *config, prior.privateData);
  if (!plan.ok()) return plan.takeError();
  if (HasErrors(plan->diagnostics)) {
    PrintDiagnostics(plan->diagnostics, address);
    return Error("");
  }
  // A plan equal to the prior state means there is nothing to do, whatever paths the provider
  // lists for replacement.
  if (plan->planned == prior.state) return std::string("no-op");
  for (const auto& path : plan->requiresReplace) {
    // A path that requires replacement counts only if its value really changes: with "name" listed
    // but equal on both sides, the answer stays "update".
    if (path.size() == 1 && prior.state.attribute(path[0].name) != plan->planned.attribute(path[0].name)) {
      return std::string("replace");
    }
  }
  return std::string("update");
}

bool Runner::ApplyOne(const ResourceConfig& r, const std::string& configJson, const std::set<std::string>& marks,
                      Counts& counts) {
  const std::string address = r.address();
  std::string action = "create";
  if (host_.has(address)) {
    // Either flag is enough: the one loaded from the file or the one the host set itself. A
    // tainted object is replaced whatever its configuration says, so no preview is made.
    if (info_[address].tainted || host_.state().at(address).tainted) {
      action = "tainted";
    } else {
      auto preview = PreviewAction(r, configJson);
      if (!preview.ok()) {
        if (!preview.error().message().empty()) Fail(address + ": " + preview.error().message());
        return false;
      }
      action = *preview;
    }
  }
  if (action == "create") out_ << "  # " << address << " will be created" << std::endl;
  if (action == "update") out_ << "  # " << address << " will be updated in place" << std::endl;
  if (action == "replace") out_ << "  # " << address << " must be replaced" << std::endl;
  if (action == "tainted") out_ << "  # " << address << " is tainted, so must be replaced" << std::endl;
  // The old object is destroyed as a step of its own, with its own progress lines and save, and
  // Apply then finds no object under this address. The destruction is counted here; the creation
  // is counted below from the host's answer.
  if (action == "replace" || action == "tainted") {
    if (!DestroyOne(address)) return false;
    ++counts.destroyed;
  }
  const bool updating = action == "update";
  if (action != "no-op") {
    out_ << address << (updating ? ": Modifying..." + IdText(address) : std::string(": Creating...")) << std::endl;
  }
  auto call = [this, &r, &address, &configJson] { return host_.Apply(address, r.type, configJson); };
  // A no-op goes through the host as well, so that the steps below treat all actions alike, but on
  // this thread and without progress lines. Both branches must have the same pair type, hence the
  // explicit duration.
  auto [applied, elapsed] = action == "no-op"
                                ? std::make_pair(call(), std::chrono::steady_clock::duration::zero())
                                : WithProgress(address, updating ? "modifying" : "creating", call);
  if (!applied.ok()) return Refuse(address + ": " + applied.error().message());
  PrintDiagnostics(applied->diagnostics, address);
  // Not tied to success: if a failed apply left an object behind, its type, dependencies and marks
  // are needed for the save below.
  if (host_.has(address)) {
    InstanceInfo& info = info_[address];
    info.type = r.type;
    info.rawAttributes.clear();
    info.tainted = false;  // the host keeps its own flag from now on
    if (applied->action != "no-op") info.privateData.clear();  // the host's is newer
    info.dependencies = dependencies_[address];
    info.sensitive = marks;
  }
  bool failed = ReportViolations() || !applied->ok();
  // Comes before the failure is returned, so an object created by a failed apply is not lost from
  // the state.
  Status saved = SaveState();
  if (!saved.ok()) return Refuse(saved.error().message());
  if (failed) return false;
  const std::string& done = applied->action;
  // Counts follow what the host reports, not the preview. A "replace" here was done by the host
  // within one call, so its destruction has not been counted yet.
  if (done == "create" || done == "replace") {
    ++counts.added;
    if (done == "replace") ++counts.destroyed;
    out_ << address << ": Creation complete after " << FormatElapsed(elapsed) << IdText(address) << std::endl;
  } else if (done == "update") {
    ++counts.changed;
    out_ << address << ": Modifications complete after " << FormatElapsed(elapsed) << IdText(address) << std::endl;
  }
  // Done for unchanged objects too, since later blocks may refer to them. IsSensitive sees the
  // marks stored above, so a value set from a sensitive variable stays sensitive when another
  // block reads it.
  auto& attributes = scope_.objects[address];
  for (const auto& [name, value] : host_.state().at(address).state.members()) {
    attributes[name] = FromState(value, IsSensitive(address, r.type, name));
  }
  return true;
}

int Runner::Apply() {
  // The steps up to CheckConfiguration read only the arguments, the configuration and the schema,
  // so a mistake found there leaves the state and all objects untouched.
  auto variables = ResolveVariables(*config_, options_.assignments);
  if (!variables.ok()) return Fail(variables.error().message());
  auto order = ApplyOrder(*config_);
  if (!order.ok()) return Fail(order.error().message());
  Status checked = CheckConfiguration();
  if (!checked.ok()) return Fail(checked.error().message());
  Status loaded = LoadState();
  if (!loaded.ok()) return Fail(loaded.error().message());
  Status prepared = Prepare();
  if (!prepared.ok()) return Fail(prepared.error().message());

  scope_.variables = std::move(*variables);
  std::map<std::string, std::set<std::string>> direct;
  for (const auto& r : config_->resources) {
    // All addresses are declared before the first evaluation, which lets Evaluate tell an
    // undeclared object from one not applied yet.
    scope_.declared.insert(r.address());
    for (const Expr* ref : ReferencesOf(r)) {
      std::string target = ref->referencedAddress();
      // A reference to a variable has no address and makes no dependency.
      if (!target.empty()) direct[r.address()].insert(target);
    }
    direct[r.address()];
  }
  dependencies_ = ManagedDependencies(direct);

  Counts counts;
  // Objects in state that the configuration no longer has.
  std::vector<std::string> orphans;
  // Collected first and destroyed later, because DestroyOne changes the map this loop walks over.
  for (const auto& [address, instance] : host_.state()) {
    if (!config_->find(address)) orphans.push_back(address);
  }
  std::map<std::string, std::vector<std::string>> stored;
  // The order comes from the dependencies saved in the state, as the blocks that would show them
  // are gone from the configuration.
  for (const auto& [address, info] : info_) stored[address] = info.dependencies;
  auto orphanOrder = DestroyOrder(orphans, stored);
  if (!orphanOrder.ok()) return Fail(orphanOrder.error().message());
  for (const auto& address : *orphanOrder) {
    out_ << "  # " << address << " will be destroyed\n  (because " << address << " is not in the configuration)"
         << std::endl;
    if (!DestroyOne(address)) return 1;
    ++counts.destroyed;
  }

  for (const auto& address : *order) {
    const ResourceConfig& r = *config_->find(address);
    std::set<std::string> marks;
    // Evaluated only when the block's turn comes: by then the blocks it refers to have put their
    // attributes into the scope. The order holds only configured addresses, and their schemas were
    // checked, so neither lookup is tested.
    auto body = BuildBody(r.attributes, r.blocks, *SchemaOf(r.type, r.data), address, &scope_, &marks);
    if (!body.ok()) return Fail(body.error().message());
    std::string configJson = Dump(*body);
    if (r.data) {
      if (!ReadOne(r, configJson)) return 1;
      continue;
    }
    if (!ApplyOne(r, configJson, marks, counts)) return 1;
  }

  Json outputs = Json::object();
  std::vector<std::pair<std::string, HclValue>> shown;
  for (const auto& o : config_->outputs) {
    auto value = Evaluate(o.value, scope_, config_->fileName);
    if (!value.ok()) return Fail(value.error().message());
    // The evaluated value carries marks that the earlier check could not see, such as an attribute
    // filled from a sensitive variable.
    if (value->sensitive && !o.sensitive) {
      return Fail(FormatPosition(config_->fileName, o.position) + ": output \"" + o.name +
                  "\" refers to sensitive values: add sensitive = true");
    }
    value->sensitive = value->sensitive || o.sensitive;
    // The state stores the plain value together with its flag; only the display hides it.
    outputs[o.name] = {{"value", ToPlainJson(*value)}, {"type", TypeJson(*value)}, {"sensitive", value->sensitive}};
    shown.emplace_back(o.name, *value);
  }
  // Replaces the old set as a whole, so outputs removed from the configuration also leave the
  // state.
  outputs_ = outputs;
  Status saved = SaveState();
  if (!saved.ok()) return Fail(saved.error().message());

  if (counts.added + counts.changed + counts.destroyed == 0) {
    out_ << "\nNo changes. Your infrastructure matches the configuration.\n";
  }
  out_ << "\nApply complete! Resources: " << counts.added << " added, " << counts.changed << " changed, "
       << counts.destroyed << " destroyed.\n";
  if (!shown.empty()) {
    out_ << "\nOutputs:\n\n";
    for (const auto& [name, value] : shown) {
      out_ << name << " = " << (value.sensitive ? std::string("<sensitive>") : RenderValue(value)) << "\n";
    }
  }
  out_ << std::flush;
  return 0;
}

// Works from the state alone and does not read the configuration, so objects without a block are
// destroyed too.
int Runner::Destroy() {
  Status loaded = LoadState();
  if (!loaded.ok()) return Fail(loaded.error().message());
  // With nothing to destroy the provider is not even configured. Leftover outputs are cleared, but
  // only in an existing file, so none is created just for this.
  if (info_.empty()) {
    out_ << "\nNo objects need to be destroyed.\n\nDestroy complete! Resources: 0 destroyed.\n" << std::flush;
    if (stateExisted_ && !outputs_.empty()) {
      outputs_ = Json::object();
      Status saved = SaveState();
      if (!saved.ok()) return Fail(saved.error().message());
    }
    return 0;
  }
  Status prepared = Prepare();
  if (!prepared.ok()) return Fail(prepared.error().message());
  std::vector<std::string> addresses;
  std::map<std::string, std::vector<std::string>> dependencies;
  for (const auto& address : stateOrder_) {
    // The refresh may have found an object gone, while stateOrder_ still lists it.
    if (!host_.has(address)) continue;
    addresses.push_back(address);
    dependencies[address] = info_[address].dependencies;
  }
  auto order = DestroyOrder(addresses, dependencies);
  if (!order.ok()) return Fail(order.error().message());
  for (const auto& address : *order) out_ << "  # " << address << " will be destroyed" << std::endl;
  out_ << "\nPlan: 0 to add, 0 to change, " << order->size() << " to destroy.\n\n" << std::flush;
  int destroyed = 0;
  for (const auto& address : *order) {
    if (!DestroyOne(address)) return 1;
    ++destroyed;
  }
  // Cleared only after the last object. If a destroy fails earlier, the saves made so far still
  // hold the outputs.
  outputs_ = Json::object();
  Status saved = SaveState();
  if (!saved.ok()) return Fail(saved.error().message());
  out_ << "\nDestroy complete! Resources: " << destroyed << " destroyed.\n" << std::flush;
  return 0;
}

// Prints the file's contents without configuring the provider or refreshing, so it shows what was
// last saved. The host serves only for its schema, which tells the sensitive attributes.
int Runner::Show() {
  Status loaded = LoadState();
  if (!loaded.ok()) return Fail(loaded.error().message());
  if (!stateExisted_) {
    out_ << "No state.\n" << std::flush;
    return 0;
  }
  for (const auto& address : stateOrder_) {
    const InstanceInfo& info = info_[address];
    out_ << "# " << address << ":" << (info.tainted ? " (tainted)" : "") << "\n";
    out_ << "resource \"" << info.type << "\" \"" << address.substr(info.type.size() + 1) << "\" {\n";
    Json attributes = Json::parse(info.rawAttributes, nullptr, false);
    std::size_t width = 0;
    for (const auto& [name, value] : attributes.items()) {
      // Null attributes are left out of the width just as they are not printed below. Each printed
      // name is therefore no longer than the width, and the padding cannot become negative.
      if (!value.is_null()) width = std::max(width, name.size());
    }
    for (const auto& [name, value] : attributes.items()) {
      if (value.is_null()) continue;
      std::string shown = IsSensitive(address, info.type, name) ? kSensitiveShown : RenderValue(FromJson(value));
      out_ << "    " << name << std::string(width - name.size(), ' ') << " = " << shown << "\n";
    }
    out_ << "}\n\n";
  }
  if (outputs_.is_object() && !outputs_.empty()) {
    out_ << "Outputs:\n\n";
    for (const auto& [name, output] : outputs_.items()) {
      // Hidden unless the file says exactly false, so an entry with a missing or odd flag is not
      // shown.
      bool sensitive = !output.is_object() || !output.contains("sensitive") || output["sensitive"] != false;
      std::string shown = "<sensitive>";
      if (!sensitive && output.contains("value")) shown = RenderValue(FromJson(output["value"]));
      out_ << name << " = " << shown << "\n";
    }
  }
  out_ << std::flush;
  return 0;
}

}  // namespace

// Gives one line in configuration syntax, such as { "a" = [1, "x"] }. Sensitive marks are ignored
// here, so callers must test them first.
std::string RenderValue(const HclValue& value) {
  switch (value.kind) {
    case HclValue::Kind::Null: return "null";
    case HclValue::Kind::String: return Quote(value.text);
    case HclValue::Kind::Number: return value.text;
    case HclValue::Kind::Bool: return value.flag ? "true" : "false";
    case HclValue::Kind::List: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items.size(); ++i) out += (i ? ", " : "") + RenderValue(value.items[i]);
      return out + "]";
    }
    case HclValue::Kind::Map: {
      if (value.entries.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (const auto& [key, member] : value.entries) {
        out += (first ? "" : ", ") + Quote(key) + " = " + RenderValue(member);
        first = false;
      }
      return out + " }";
    }
  }
  return "null";
}

// Turns an expression into a value and reads references from the scope. It fails at the first part
// that cannot be resolved, so the caller gets a complete value or an error.
Result<HclValue> Evaluate(const Expr& expr, const Scope& scope, const std::string& fileName) {
  HclValue v;
  switch (expr.kind) {
    case Expr::Kind::Null:
      return v;
    case Expr::Kind::String:
      return Str(expr.text);
    case Expr::Kind::Number:
      v.kind = HclValue::Kind::Number;
      v.text = orv::tf::CanonicalNumber(expr.text);
      return v;
    case Expr::Kind::Bool:
      v.kind = HclValue::Kind::Bool;
      v.flag = expr.flag;
      return v;
    case Expr::Kind::List:
      v.kind = HclValue::Kind::List;
      for (const auto& item : expr.items) {
        auto evaluated = Evaluate(item, scope, fileName);
        if (!evaluated.ok()) return evaluated;
        // The mark moves outward: a list or map with one sensitive element is sensitive as a
        // whole, while each element keeps its own mark.
        v.sensitive = v.sensitive || evaluated->sensitive;
        v.items.push_back(std::move(*evaluated));
      }
      return v;
    case Expr::Kind::Map:
      v.kind = HclValue::Kind::Map;
      for (const auto& [key, member] : expr.entries) {
        auto evaluated = Evaluate(member, scope, fileName);
        if (!evaluated.ok()) return evaluated;
        v.sensitive = v.sensitive || evaluated->sensitive;
        v.entries[key] = std::move(*evaluated);
      }
      return v;
    case Expr::Kind::Reference:
      break;
  }
  const auto& parts = expr.reference;
  if (parts.size() == 2 && parts[0] == "var") {
    auto it = scope.variables.find(parts[1]);
    if (it == scope.variables.end()) {
      return At(fileName, expr.position, "reference to the undeclared variable \"" + parts[1] + "\"");
    }
    return it->second;
  }
  std::string address = expr.referencedAddress();
  if (address.empty()) return At(fileName, expr.position, "unsupported reference");
  // Two stages give two messages: not declared at all, or declared but without attributes so far.
  // An empty scope fails the first, which is how references in variable defaults are refused.
  if (!scope.declared.count(address)) {
    return At(fileName, expr.position, "reference to the undeclared " +
                                           std::string(parts[0] == "data" ? "data source" : "resource") + " \"" +
                                           address + "\"");
  }
  auto object = scope.objects.find(address);
  if (object == scope.objects.end()) {
    return At(fileName, expr.position, address + " has not been applied yet: its attributes are not known");
  }
  auto attribute = object->second.find(parts.back());
  if (attribute == object->second.end()) {
    return At(fileName, expr.position, address + " has no attribute \"" + parts.back() + "\"");
  }
  // The stored value brings its sensitive mark along, so a use in another block or an output is
  // marked as well.
  return attribute->second;
}

Result<std::map<std::string, HclValue>> ResolveVariables(const Configuration& config,
                                                         const std::vector<std::string>& assignments) {
  std::map<std::string, std::string> given;
  for (const auto& assignment : assignments) {
    // Split at the first equals sign, so a=b=c gives the variable a the value "b=c", and a= gives
    // it an empty string.
    std::size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) return Error("a --var argument must be NAME=VALUE");
    std::string name = assignment.substr(0, eq);
    if (!config.findVariable(name)) {
      return Error("a value was given for the undeclared variable \"" + name + "\"");
    }
    given[name] = assignment.substr(eq + 1);  // the last one wins
  }
  // Defaults and given values are evaluated against nothing, so they have to be made of literals.
  const Scope none;
  std::map<std::string, HclValue> values;
  for (const auto& v : config.variables) {
    std::string where = FormatPosition(config.fileName, v.position);
    HclValue value;
    std::optional<HclValue> defaultValue;
    if (v.defaultValue) {
      auto evaluated = Evaluate(*v.defaultValue, none, config.fileName);
      if (!evaluated.ok()) return evaluated.takeError();
      defaultValue = std::move(*evaluated);
    }
    auto it = given.find(v.name);
    if (it != given.end()) {
      // Never shows the value given: the variable may be sensitive.
      const std::string& text = it->second;
      // The default's kind decides how the text is read. With a default of 80, port=8080 becomes a
      // number; without a default, or with a null one, it is the string "8080".
      HclValue::Kind kind = defaultValue ? defaultValue->kind : HclValue::Kind::String;
      if (kind == HclValue::Kind::Number) {
        if (!orv::tf::IsDecimalNumber(text)) {
          return Error("invalid value for the variable \"" + v.name + "\": a number is required");
        }
        value.kind = HclValue::Kind::Number;
        value.text = orv::tf::CanonicalNumber(text);
      } else if (kind == HclValue::Kind::Bool) {
        if (text != "true" && text != "false") {
          return Error("invalid value for the variable \"" + v.name + "\": true or false is required");
        }
        value.kind = HclValue::Kind::Bool;
        value.flag = text == "true";
      } else if (kind == HclValue::Kind::List || kind == HclValue::Kind::Map) {
        auto parsed = ParseExpression(text, "--var " + v.name);
        if (!parsed.ok()) return parsed.takeError();
        // Either a list or a map is accepted, whichever the default is; the attribute's type is
        // tested later, in ToConfigJson.
        if (parsed->kind != Expr::Kind::List && parsed->kind != Expr::Kind::Map) {
          return Error("invalid value for the variable \"" + v.name + "\": a list or a map is required");
        }
        auto evaluated = Evaluate(*parsed, none, "--var " + v.name);
        if (!evaluated.ok()) return evaluated.takeError();
        value = std::move(*evaluated);
      } else {
        value = Str(text);
      }
    } else if (defaultValue) {
      value = std::move(*defaultValue);
    } else {
      return Error(where + ": no value for the required variable \"" + v.name + "\"; set it with --var " + v.name +
                   "=VALUE");
    }
    // The declaration alone decides, whether the value was given or is the default.
    value.sensitive = v.sensitive;
    values[v.name] = std::move(value);
  }
  return values;
}

Result<std::vector<std::string>> ApplyOrder(const Configuration& config) {
  std::vector<std::string> nodes;
  std::map<std::string, std::set<std::string>> dependencies;
  for (const auto& r : config.resources) {
    nodes.push_back(r.address());
    for (const Expr* ref : ReferencesOf(r)) {
      // Has to happen before ordering, because TopologicalOrder ignores names it does not know and
      // would let a wrong reference pass.
      ORV_RETURN_IF_ERROR(CheckReference(config, *ref));
      std::string target = ref->referencedAddress();
      if (!target.empty()) dependencies[r.address()].insert(target);
    }
  }
  for (const auto& o : config.outputs) {
    std::vector<const Expr*> refs;
    CollectReferences(o.value, refs);
    for (const Expr* ref : refs) ORV_RETURN_IF_ERROR(CheckReference(config, *ref));
  }
  auto order = TopologicalOrder(nodes, dependencies);
  if (!order.ok()) {
    // Points at the first block of the cycle.
    const std::string& message = order.error().message();
    // In "cycle: a.x -> b.y -> a.x" the prefix is 7 characters and the first arrow stands at 10,
    // so 3 characters, "a.x", are taken. A cycle is the only error TopologicalOrder returns, so
    // the prefix is present.
    std::string first = message.substr(std::strlen("cycle: "), message.find(" -> ") - std::strlen("cycle: "));
    const ResourceConfig* r = config.find(first);
    return At(config.fileName, r ? r->position : Position{}, message);
  }
  return order;
}

// Takes the order for creation and reverses it, so that whatever depends on an object goes first:
// if b depends on a, the result is b, a. Dependencies outside the given addresses are ignored.
Result<std::vector<std::string>> DestroyOrder(const std::vector<std::string>& addresses,
                                              const std::map<std::string, std::vector<std::string>>& dependencies) {
  std::map<std::string, std::set<std::string>> sets;
  for (const auto& [address, list] : dependencies) sets[address] = std::set<std::string>(list.begin(), list.end());
  auto order = TopologicalOrder(addresses, sets);
  // The dependencies come from a file, so a cycle is possible here even when the configuration has
  // none. The text continues with "cycle: " from the inner message.
  if (!order.ok()) return Error("the state's dependencies hold a " + order.error().message());
  std::reverse(order->begin(), order->end());
  return order;
}

// The state lies beside the configuration: envs/main.tf gives envs/terraform.tfstate.json. A path
// without a slash gives a name in the current directory.
std::string DefaultStatePath(const std::string& configPath) {
  std::size_t slash = configPath.rfind('/');
  if (slash == std::string::npos) return "terraform.tfstate.json";
  return configPath.substr(0, slash + 1) + "terraform.tfstate.json";
}

// Each call uses a new Runner and reads the state file afresh; only the host's own state carries
// over between calls. The result is 0 on success and 1 on failure.
int RunApply(TestHost& host, const Configuration& config, const RunOptions& options) {
  return Runner(host, &config, options).Apply();
}

int RunDestroy(TestHost& host, const Configuration& config, const RunOptions& options) {
  return Runner(host, &config, options).Destroy();
}

int RunShow(TestHost& host, const RunOptions& options) { return Runner(host, nullptr, options).Show(); }

}  // namespace testhost
