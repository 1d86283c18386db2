// The plugin's protocol definitions (proto/) against the host's published
// ones (their facts, in published_protocol/): every message, field and method of ours must be
// the published one (name, number, type, presence, streaming), and messages
// built from either definition must read back the same through the other.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/timestamp.pb.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proto/tfplugin5.pb.h"
#include "proto/tfplugin6.pb.h"

namespace {

namespace pb = google::protobuf;

// Message names are not on the wire; the C++ generator reserves this one.
const std::map<std::string, std::string> kOurNames{{"ProviderMetadata", "GetMetadata"}};

// A descriptor set written by protoc at build time, loaded into its own pool.
std::unique_ptr<pb::DescriptorPool> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  pb::FileDescriptorSet set;
  if (!set.ParseFromString(bytes.str())) return nullptr;
  auto pool = std::make_unique<pb::DescriptorPool>();
  // BuildFile resolves imports against files already in the pool, so each file in the set must
  // come after the ones it imports.
  for (const auto& file : set.file()) {
    if (!pool->BuildFile(file)) return nullptr;
  }
  return pool;
}

// The published protocol's descriptor, built from its facts file (see
// published_protocol/README.md); null, with the reason in `why`, when a line
// cannot be read.
std::unique_ptr<pb::DescriptorPool> LoadFacts(const std::string& path, std::string& why) {
  std::ifstream in(path);
  if (!in) {
    why = "cannot read " + path;
    return nullptr;
  }
  pb::FileDescriptorProto file;
  file.set_syntax("proto3");
  std::map<std::string, pb::DescriptorProto*> messages;  // by full name; the repeated fields keep them in place
  // A field's place in a oneof, noted while reading and applied after the last line. The field is
  // kept as an index into its message, and synthetic marks the one-field oneof that stands behind
  // a proto3 optional field.
  struct OneofField {
    pb::DescriptorProto* message;
    int field;
    std::string oneof;
    bool synthetic;
  };
  std::vector<OneofField> oneofFields;
  // The message that following field lines belong to. Enum and rpc lines leave it alone, and a
  // field line before any message is refused as not a fact.
  pb::DescriptorProto* current = nullptr;
  // The message that holds `full`, or null for the file itself.
  const auto parentOf = [&](const std::string& full, std::string& shortName) -> pb::DescriptorProto* {
    // "tfplugin5.ListResource.Event" gives the short name "Event" and looks up
    // "tfplugin5.ListResource". A top-level message looks up just "tfplugin5", which is no
    // message, so it gets null. An outer message therefore has to appear before those nested in
    // it.
    const auto dot = full.rfind('.');
    shortName = full.substr(dot + 1);
    const auto parent = messages.find(full.substr(0, dot));
    return parent == messages.end() ? nullptr : parent->second;
  };
  static const std::map<std::string, pb::FieldDescriptorProto::Type> kTypes{
      {"double", pb::FieldDescriptorProto::TYPE_DOUBLE}, {"float", pb::FieldDescriptorProto::TYPE_FLOAT},
      {"int64", pb::FieldDescriptorProto::TYPE_INT64},   {"uint64", pb::FieldDescriptorProto::TYPE_UINT64},
      {"int32", pb::FieldDescriptorProto::TYPE_INT32},   {"uint32", pb::FieldDescriptorProto::TYPE_UINT32},
      {"bool", pb::FieldDescriptorProto::TYPE_BOOL},     {"string", pb::FieldDescriptorProto::TYPE_STRING},
      {"bytes", pb::FieldDescriptorProto::TYPE_BYTES},   {"message", pb::FieldDescriptorProto::TYPE_MESSAGE},
      {"enum", pb::FieldDescriptorProto::TYPE_ENUM},     {"sint32", pb::FieldDescriptorProto::TYPE_SINT32},
      {"sint64", pb::FieldDescriptorProto::TYPE_SINT64}, {"fixed32", pb::FieldDescriptorProto::TYPE_FIXED32},
      {"fixed64", pb::FieldDescriptorProto::TYPE_FIXED64}};
  std::string line;
  // The counter also advances over blank lines and comments, so the number in an error is the
  // line's real place in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Fills why and returns a nullptr that converts to the function's empty result, so a caller
    // can write `return fail(...)`.
    const auto fail = [&](const std::string& what) {
      why = path + ":" + std::to_string(number) + ": " + what + ": " + line;
      return nullptr;
    };
    if (w[0] == "import" && w.size() == 2) {
      // Only the timestamp file is put in the pool beside this one, so an import of anything else
      // makes the final BuildFile fail.
      file.add_dependency(w[1]);
    } else if (w[0] == "message" && w.size() >= 2) {
      std::string name;
      pb::DescriptorProto* parent = parentOf(w[1], name);
      // The first message line sets the package: "tfplugin5.Schema" gives package "tfplugin5" and
      // file name "tfplugin5.proto".
      if (file.package().empty()) {
        file.set_package(w[1].substr(0, w[1].find('.')));
        file.set_name(file.package() + ".proto");
      }
      current = parent ? parent->add_nested_type() : file.add_message_type();
      current->set_name(name);
      // Without this option the field that uses the entry would be a plain repeated message, and
      // the is_map() comparison would fail.
      if (w.size() == 3 && w[2] == "map_entry") current->mutable_options()->set_map_entry(true);
      messages[w[1]] = current;
    } else if (w[0] == "enum" && w.size() >= 2) {
      std::string name;
      pb::DescriptorProto* parent = parentOf(w[1], name);
      pb::EnumDescriptorProto* e = parent ? parent->add_enum_type() : file.add_enum_type();
      e->set_name(name);
      // Each word is NAME=number, so "A=1" becomes the value A numbered 1. The order is kept
      // because proto3 requires the first value of an enum to be zero.
      for (std::size_t i = 2; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        if (eq == std::string::npos) return fail("a value without its number");
        auto* value = e->add_value();
        value->set_name(w[i].substr(0, eq));
        value->set_number(std::stoi(w[i].substr(eq + 1)));
      }
    } else if (w[0] == "field" && w.size() >= 4 && current) {
      const auto type = kTypes.find(w[3]);
      if (type == kTypes.end()) return fail("an unknown type");
      auto* field = current->add_field();
      field->set_name(w[1]);
      field->set_number(std::stoi(w[2]));
      field->set_type(type->second);
      field->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
      // Marks start at word 4, or at word 5 when word 4 is the type name of a message or enum
      // field.
      std::size_t i = 4;
      if (w[3] == "message" || w[3] == "enum") {
        if (w.size() < 5) return fail("a message or enum field without its type");
        field->set_type_name(w[i++]);
      }
      for (; i < w.size(); ++i) {
        if (w[i] == "repeated") {
          field->set_label(pb::FieldDescriptorProto::LABEL_REPEATED);
        } else if (w[i] == "optional") {
          // Protobuf represents a proto3 optional field as the only member of a oneof, named here
          // "_" plus the field name. BuildFile refuses the flag without that oneof, and the
          // field's presence comes from it.
          field->set_proto3_optional(true);
          oneofFields.push_back({current, current->field_size() - 1, "_" + w[1], true});
        } else if (w[i].rfind("oneof=", 0) == 0) {
          // Drops the six characters of "oneof=", so "oneof=value" names the oneof "value".
          oneofFields.push_back({current, current->field_size() - 1, w[i].substr(6), false});
        } else {
          return fail("an unknown mark");
        }
      }
    } else if (w[0] == "rpc" && w.size() >= 4) {
      // "tfplugin5.Provider.ListResource" is cut at its last dot into "tfplugin5.Provider" and the
      // method "ListResource"; dropping the package then leaves the service name "Provider".
      const auto last = w[1].rfind('.');
      const auto service = w[1].substr(0, last).substr(w[1].find('.') + 1);
      pb::ServiceDescriptorProto* s = nullptr;
      // Each rpc line repeats its service, so the first line creates it and later ones must find
      // it again instead of adding a second with the same name.
      for (auto& known : *file.mutable_service()) {
        if (known.name() == service) s = &known;
      }
      if (!s) {
        s = file.add_service();
        s->set_name(service);
      }
      auto* method = s->add_method();
      method->set_name(w[1].substr(last + 1));
      method->set_input_type(w[2]);
      method->set_output_type(w[3]);
      for (std::size_t i = 4; i < w.size(); ++i) {
        if (w[i] == "client_streaming") method->set_client_streaming(true);
        if (w[i] == "server_streaming") method->set_server_streaming(true);
      }
    } else {
      return fail("not a fact");
    }
  }
  // Declared oneofs come first, the synthetic ones of proto3 optional fields after them.
  for (bool synthetic : {false, true}) {
    // Two passes over the same notes, because protobuf requires a message's synthetic oneofs to
    // follow all its declared ones, whatever the order of the field lines.
    for (const OneofField& f : oneofFields) {
      if (f.synthetic != synthetic) continue;
      int index = -1;
      // Fields that name the same oneof share one declaration: the first adds it, and the others
      // find its index here.
      for (int o = 0; o < f.message->oneof_decl_size(); ++o) {
        if (f.message->oneof_decl(o).name() == f.oneof) index = o;
      }
      if (index < 0) {
        index = f.message->oneof_decl_size();
        f.message->add_oneof_decl()->set_name(f.oneof);
      }
      f.message->mutable_field(f.field)->set_oneof_index(index);
    }
  }
  auto pool = std::make_unique<pb::DescriptorPool>();
  pb::FileDescriptorProto timestamp;
  // Taken from the protobuf library linked into the test, so the import resolves without a file on
  // disk.
  pb::Timestamp::descriptor()->file()->CopyTo(&timestamp);
  // The timestamp file must go in first, as the protocol may import it. BuildFile also checks the
  // whole result and returns null for such things as unresolved type names or field numbers used
  // twice.
  if (!pool->BuildFile(timestamp) || !pool->BuildFile(file)) {
    why = path + ": the facts do not make a valid protocol";
    return nullptr;
  }
  return pool;
}

// Our full name as the published files spell it.
std::string Published(std::string name) {
  // "tfplugin5.ProviderMetadata.Response" becomes "tfplugin5.GetMetadata.Response"; a name without
  // one of our own spellings comes back unchanged.
  for (const auto& [ours, theirs] : kOurNames) {
    const std::string dotted = "." + ours;
    for (auto at = name.find(dotted); at != std::string::npos; at = name.find(dotted, at + 1)) {
      // The match must end at a dot or at the end of the name, so a longer name that merely starts
      // with ours is left alone. Replacing from at + 1 keeps the leading dot.
      const auto end = at + dotted.size();
      if (end == name.size() || name[end] == '.') name.replace(at + 1, ours.size(), theirs);
    }
  }
  return name;
}

// The two paths lead to different formats: ours is a binary descriptor set for Load, published a
// text facts file for LoadFacts.
struct Protocol {
  int version;
  std::string ours, published;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in Protocol's namespace.
void PrintTo(const Protocol& protocol, std::ostream* out) { *out << "tfplugin" << protocol.version; }

// Loads both definitions afresh for every test and version. The assertions in SetUp are fatal, and
// GoogleTest then skips the test body, so the tests can use published_ and file_ without checking
// them for null.
class ProtocolConformance : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    ours_ = Load(GetParam().ours);
    ASSERT_TRUE(ours_) << "our descriptor set is missing: build the test's protoc outputs";
    std::string why;
    published_ = LoadFacts(GetParam().published, why);
    ASSERT_TRUE(published_) << why;
    package_ = "tfplugin" + std::to_string(GetParam().version);
    file_ = ours_->FindFileByName(package_ + ".proto");
    ASSERT_NE(file_, nullptr);
  }

  // Walks our message and looks each part up in the published one, so a published field that ours
  // lacks is not reported. A fatal assertion ends only this call; the caller goes on with the next
  // message.
  void CompareMessage(const pb::Descriptor& ours) {
    SCOPED_TRACE(ours.full_name());
    const pb::Descriptor* theirs = published_->FindMessageTypeByName(Published(ours.full_name()));
    ASSERT_NE(theirs, nullptr) << "not in the published protocol";
    for (int i = 0; i < ours.field_count(); ++i) {
      const pb::FieldDescriptor& field = *ours.field(i);
      SCOPED_TRACE(field.name());
      // Looked up by number, since that is what identifies a field on the wire; the name is
      // compared afterwards.
      const pb::FieldDescriptor* match = theirs->FindFieldByNumber(field.number());
      ASSERT_NE(match, nullptr) << "no published field numbered " << field.number();
      EXPECT_EQ(field.name(), match->name());
      EXPECT_EQ(field.type(), match->type());
      EXPECT_EQ(field.is_repeated(), match->is_repeated());
      EXPECT_EQ(field.is_map(), match->is_map());
      // Tells an optional scalar from a plain one. Both have the same type and encoding, but only
      // the first distinguishes unset from empty.
      EXPECT_EQ(field.has_presence(), match->has_presence());
      if (field.message_type()) {
        // Only our name goes through Published(), because the other side already has the published
        // spelling.
        EXPECT_EQ(Published(field.message_type()->full_name()), match->message_type()->full_name());
      }
      if (field.enum_type()) {
        EXPECT_EQ(Published(field.enum_type()->full_name()), match->enum_type()->full_name());
        for (int v = 0; v < field.enum_type()->value_count(); ++v) {
          const auto* value = field.enum_type()->value(v);
          // Enum values travel as numbers, so they are matched by number and their names compared
          // after that.
          const auto* same = match->enum_type()->FindValueByNumber(value->number());
          ASSERT_NE(same, nullptr) << value->name();
          EXPECT_EQ(value->name(), same->name());
        }
      }
    }
    for (int i = 0; i < ours.nested_type_count(); ++i) {
      // Map entries are generated for map fields and are compared through those fields, by
      // is_map() and the entry's type name.
      if (!ours.nested_type(i)->options().map_entry()) CompareMessage(*ours.nested_type(i));
    }
  }

  // The pools own every descriptor the tests use. file_ points into ours_ and must not outlive it.
  std::unique_ptr<pb::DescriptorPool> ours_, published_;
  std::string package_;
  const pb::FileDescriptor* file_ = nullptr;
};

TEST_P(ProtocolConformance, EveryMessageAndFieldIsThePublishedOne) {
  ASSERT_EQ(file_->package(), package_);
  for (int i = 0; i < file_->message_type_count(); ++i) CompareMessage(*file_->message_type(i));
}

TEST_P(ProtocolConformance, EveryMethodIsThePublishedOne) {
  // The tests take service 0 as the whole protocol, so a second service would go unchecked without
  // this.
  ASSERT_EQ(file_->service_count(), 1);
  const pb::ServiceDescriptor& ours = *file_->service(0);
  const pb::ServiceDescriptor* theirs = published_->FindServiceByName(ours.full_name());
  ASSERT_NE(theirs, nullptr) << ours.full_name();
  for (int i = 0; i < ours.method_count(); ++i) {
    const pb::MethodDescriptor& method = *ours.method(i);
    SCOPED_TRACE(method.name());
    // Methods have no numbers: gRPC calls them by service and method name, so the name is the key
    // here.
    const pb::MethodDescriptor* match = theirs->FindMethodByName(method.name());
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(Published(method.input_type()->full_name()), match->input_type()->full_name());
    EXPECT_EQ(Published(method.output_type()->full_name()), match->output_type()->full_name());
    EXPECT_EQ(method.client_streaming(), match->client_streaming());
    EXPECT_EQ(method.server_streaming(), match->server_streaming());
  }
  // What the newest hosts call for identities and lists is served.
  for (const char* needed : {"GetResourceIdentitySchemas", "UpgradeResourceIdentity", "ListResource",
                             "ValidateListResourceConfig"}) {
    EXPECT_NE(ours.FindMethodByName(needed), nullptr) << needed;
  }
  EXPECT_TRUE(ours.FindMethodByName("ListResource")->server_streaming());
}

// Sets a field of a message built from the published definition, by its path
// of field names ("identity.identity_data.msgpack"); repeated fields get one element.
void SetPath(pb::Message& message, const std::string& path, const std::string& text) {
  // Moves down one message for each name in the path, and the last name is the field that gets the
  // text.
  pb::Message* at = &message;
  std::stringstream parts(path);
  std::string part;
  std::vector<std::string> names;
  while (std::getline(parts, part, '.')) names.push_back(part);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const pb::FieldDescriptor* field = at->GetDescriptor()->FindFieldByName(names[i]);
    ASSERT_NE(field, nullptr) << names[i];
    const pb::Reflection* reflection = at->GetReflection();
    if (i + 1 < names.size()) {
      // An existing first element is reused, so "diagnostic.summary" followed by
      // "diagnostic.severity" fills one diagnostic rather than adding two.
      at = field->is_repeated() ? (reflection->FieldSize(*at, field) ? reflection->MutableRepeatedMessage(at, field, 0)
                                                                     : reflection->AddMessage(at, field))
                                : reflection->MutableMessage(at, field);
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      // Covers bytes fields as well as strings, since both have the C++ type string in protobuf.
      reflection->SetString(at, field, text);
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
      reflection->SetBool(at, field, text == "true");
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64) {
      reflection->SetInt64(at, field, std::stoll(text));
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
      // Enums are given by number, so "2" sets the value numbered 2.
      reflection->SetEnumValue(at, field, std::stoi(text));
    }
  }
}

// Parses our encoding with the published definition: nothing may be left
// over as unknown fields.
std::unique_ptr<pb::Message> ReadPublished(pb::DynamicMessageFactory& factory, const pb::Descriptor* type,
                                           const std::string& bytes) {
  // The caller owns the message, but its type data belongs to the factory, which must outlive it.
  std::unique_ptr<pb::Message> message(factory.GetPrototype(type)->New());
  EXPECT_TRUE(message->ParseFromString(bytes));
  // A field whose number the published definition lacks would still parse and end up here, so a
  // successful parse alone proves too little.
  EXPECT_TRUE(message->GetReflection()->GetUnknownFields(*message).empty());
  return message;
}

// The generated classes of versions 5 and 6 are unrelated types with the same accessors, so the
// checks are written once as a template.
template <class Event, class ReadResponse, class ImportRequest, class ListRequest>
void RoundTrip(const pb::DescriptorPool& published, const std::string& package) {
  // Declared before the dynamic messages so that it is destroyed after them. It reads descriptors
  // from the published pool, which has to stay alive as well.
  pb::DynamicMessageFactory factory(&published);

  // The stream's event, as the host reads it and as we write it.
  const pb::Descriptor* eventType = published.FindMessageTypeByName(package + ".ListResource.Event");
  ASSERT_NE(eventType, nullptr);
  std::unique_ptr<pb::Message> theirs(factory.GetPrototype(eventType)->New());
  // The text contains no zero byte, so the conversion from a literal to std::string keeps all of
  // it.
  SetPath(*theirs, "identity.identity_data.msgpack", "\x81\xa2id\xa1x");
  SetPath(*theirs, "display_name", "dup (x)");
  SetPath(*theirs, "resource_object.msgpack", "\xc0");
  SetPath(*theirs, "diagnostic.summary", "a warning");
  SetPath(*theirs, "diagnostic.severity", "2");
  Event event;
  ASSERT_TRUE(event.ParseFromString(theirs->SerializeAsString()));
  EXPECT_EQ(event.identity().identity_data().msgpack(), "\x81\xa2id\xa1x");
  EXPECT_EQ(event.display_name(), "dup (x)");
  EXPECT_TRUE(event.has_resource_object());
  EXPECT_EQ(event.diagnostic(0).summary(), "a warning");
  EXPECT_EQ(event.diagnostic(0).severity(), 2);
  // An event without an object must arrive with the field absent, not as an object that is present
  // but empty.
  Event without;
  without.set_display_name("no object");
  auto read = ReadPublished(factory, eventType, without.SerializeAsString());
  EXPECT_FALSE(read->GetReflection()->HasField(*read, eventType->FindFieldByName("resource_object")));
  // Our event is read into the published type and written again by it, so both byte strings come
  // from the same definition and are compared like with like.
  EXPECT_EQ(ReadPublished(factory, eventType, event.SerializeAsString())->SerializeAsString(),
            theirs->SerializeAsString());

  // An identity beside a read's new state.
  ReadResponse response;
  response.mutable_new_state()->set_msgpack("\xc0");
  response.mutable_new_identity()->mutable_identity_data()->set_msgpack("\x81\xa2id\xa1y");
  const pb::Descriptor* responseType = published.FindMessageTypeByName(package + ".ReadResource.Response");
  auto parsed = ReadPublished(factory, responseType, response.SerializeAsString());
  const pb::FieldDescriptor* newIdentity = responseType->FindFieldByName("new_identity");
  // Dynamic messages have no generated accessors, so each level is read by reflection. For an
  // unset field GetMessage returns the default instance, so a lost identity would show as an empty
  // string in the comparison below.
  const pb::Message& identity = parsed->GetReflection()->GetMessage(*parsed, newIdentity);
  const pb::Message& data =
      identity.GetReflection()->GetMessage(identity, identity.GetDescriptor()->FindFieldByName("identity_data"));
  EXPECT_EQ(data.GetReflection()->GetString(data, data.GetDescriptor()->FindFieldByName("msgpack")),
            "\x81\xa2id\xa1y");

  // What the host sends: an import by identity, and a list request with its limit.
  const pb::Descriptor* importType = published.FindMessageTypeByName(package + ".ImportResourceState.Request");
  std::unique_ptr<pb::Message> import(factory.GetPrototype(importType)->New());
  SetPath(*import, "type_name", "orv_cluster");
  SetPath(*import, "identity.identity_data.json", R"({"environment_id":"e","id":"c"})");
  ImportRequest importRequest;
  ASSERT_TRUE(importRequest.ParseFromString(import->SerializeAsString()));
  EXPECT_EQ(importRequest.identity().identity_data().json(), R"({"environment_id":"e","id":"c"})");
  // Never set above; an unset string reads as empty, which is how an import by identity looks to
  // code that reads only the id.
  EXPECT_EQ(importRequest.id(), "");

  const pb::Descriptor* listType = published.FindMessageTypeByName(package + ".ListResource.Request");
  std::unique_ptr<pb::Message> list(factory.GetPrototype(listType)->New());
  SetPath(*list, "type_name", "orv_cluster");
  SetPath(*list, "include_resource_object", "true");
  // SetPath turns the text into an int64, and the check below expects the number 100.
  SetPath(*list, "limit", "100");
  SetPath(*list, "config.msgpack", "\x80");
  ListRequest listRequest;
  ASSERT_TRUE(listRequest.ParseFromString(list->SerializeAsString()));
  EXPECT_TRUE(listRequest.include_resource_object());
  EXPECT_EQ(listRequest.limit(), 100);
  EXPECT_EQ(listRequest.config().msgpack(), "\x80");
}

TEST_P(ProtocolConformance, MessagesReadBackThroughThePublishedDefinition) {
  // The version is known only at run time but the message classes are template arguments, so both
  // instantiations are compiled and one is chosen here.
  if (GetParam().version == 5) {
    RoundTrip<tfplugin5::ListResource::Event, tfplugin5::ReadResource::Response,
              tfplugin5::ImportResourceState::Request, tfplugin5::ListResource::Request>(*published_, package_);
  } else {
    RoundTrip<tfplugin6::ListResource::Event, tfplugin6::ReadResource::Response,
              tfplugin6::ImportResourceState::Request, tfplugin6::ListResource::Request>(*published_, package_);
  }
}

// Runs every TEST_P above once for each protocol version. The paths are macros that the build has
// to define as string literals.
INSTANTIATE_TEST_SUITE_P(Versions, ProtocolConformance,
                         ::testing::Values(Protocol{5, ORV_OUR_TFPLUGIN5, ORV_PUBLISHED_TFPLUGIN5},
                                           Protocol{6, ORV_OUR_TFPLUGIN6, ORV_PUBLISHED_TFPLUGIN6}),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           // Gives test names ending in "/v5" and "/v6" instead of an index.
                           // GoogleTest allows only letters, digits and underscores in this part,
                           // and the names must be unique.
                           return "v" + std::to_string(info.param.version);
                         });

}  // namespace
