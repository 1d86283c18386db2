// JSON, XML and log renderings of the records, in both directions.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "apiclient/client.h"
#include "apiclient/models.h"

namespace apiclient {
namespace {

// Sets nine fields and leaves the others at their defaults. Of those, use_aws_spot_instances,
// enable_backups and database_master_password are written even so, which makes the twelve members
// the first write case expects; the other five, license_id among them, are left out.
V1ClusterCreate MinimalClusterCreate() {
  V1ClusterCreate c;
  c.Name = "c1";
  c.NodeCount = 3;
  c.StorageSize = 50;
  c.AwsInstanceType = "m5.xlarge";
  c.VerticaVersion = "12.0";
  c.AwsVpcId = "vpc";
  c.AwsSubnetId = "subnet";
  c.AwsRegion = "eu-west-1";
  c.DatabaseName = "db";
  return c;
}

// The request body as setBody writes it for "application/json".
template <class T>
std::string JsonBody(const T& value) {
  // A failure comes back as text, so a case that cannot be encoded fails its comparison with the
  // reason shown instead of reading a result that is not there.
  auto body = setBody(Body::Of(value), "application/json");
  return body.ok() ? *body : "error: " + body.error().message();
}

// `encode` is a function and not a ready string, so the encoding runs inside the loop, under the
// case's SCOPED_TRACE.
struct WriteCase {
  const char* name;
  std::function<std::string()> encode;
  std::string expected;
};

// Declared order, omitempty, nested records always written, escapes, final line feed.
TEST(JsonWriting, RecordsFollowTheWritingRules) {
  const WriteCase cases[] = {
      {"cluster create with flags off and options empty has twelve members",
       [] { return JsonBody(MinimalClusterCreate()); },
       R"({"name":"c1","node_count":3,"storage_size":50,"aws_instance_type":"m5.xlarge","vertica_version":"12.0",)"
       R"("use_aws_spot_instances":false,"enable_backups":false,"aws_vpc_id":"vpc","aws_subnet_id":"subnet",)"
       R"("aws_region":"eu-west-1","database_name":"db","database_master_password":""})"
       "\n"},
      {"cluster create with every option set",
       [] {
         auto c = MinimalClusterCreate();
         // EnableBackups is not among the flags set, so the expected text still has enable_backups
         // as false.
         c.EnableEonMode = c.ProtectedDelete = c.UseAwsSpotInstances = true;
         c.LicenseId = "lic";
         c.SourceDatabaseConfig = "src";
         c.AdditionalConfiguration = "more";
         c.DatabaseMasterPassword = "pw";
         return JsonBody(c);
       },
       R"({"name":"c1","node_count":3,"storage_size":50,"aws_instance_type":"m5.xlarge","vertica_version":"12.0",)"
       R"("use_aws_spot_instances":true,"enable_backups":false,"aws_vpc_id":"vpc","aws_subnet_id":"subnet",)"
       R"("aws_region":"eu-west-1","enable_eon_mode":true,"database_name":"db","database_master_password":"pw",)"
       R"("license_id":"lic","source_database_config":"src","protected_delete":true,"additional_configuration":"more"})"
       "\n"},
      {"cluster update sends zero and false", [] { return JsonBody(V1ClusterUpdate{}); },
       "{\"node_count\":0,\"protected_delete\":false}\n"},
      {"environment create without role", [] { return JsonBody(V1EnvironmentCreate{"env", ""}); },
       "{\"name\":\"env\"}\n"},
      {"empty nested records are still written", [] { return JsonBody(V1DefaultsResponse{}); },
       "{\"vertica\":{},\"aws\":{}}\n"},
      {"lists of texts and of records",
       [] {
         V1DefaultsResponse d;
         d.Vertica.Versions = {"11", "12"};
         d.Vertica.SqlTemplates = {{"k", "d", "o"}};
         d.Aws.InstanceTypes = {"t3"};
         return JsonBody(d);
       },
       R"({"vertica":{"versions":["11","12"],"sql_templates":[{"key":"k","description":"d","operation":"o"}]},)"
       R"("aws":{"instance_types":["t3"]}})"
       "\n"},
      {"html characters, controls and line separators are escaped",
       [] { return JsonBody(V1LicenseCreate{"<a>&\"\\", "\n\r\t\x01\x1f\x7f\u2028\u2029"}); },
       R"({"name":"\u003ca\u003e\u0026\"\\","content":"\n\r\t\u0001\u001f)"
       "\x7f"
       R"(\u2028\u2029"})"
       "\n"},
      {"valid UTF-8 passes, each invalid byte becomes U+FFFD",
       [] { return JsonBody(V1LicenseCreate{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\xff\xe2\x82|\xc0\xaf|\xed\xa0\x80"}); },
       "{\"name\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\","
       R"("content":"\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.expected);
  }
}

// An `expect` that does nothing stands for an empty record. For a failing case the record is
// compared only where the loop below names the case.
struct ReadCase {
  const char* name;
  std::string json;
  std::string error;  // empty: success
  std::function<void(V1ClusterResponse&)> expect;  // fills the record it should give
};

// The reading rules, with the error naming the first mismatch and the rest still filled.
TEST(JsonReading, ClusterResponseFollowsTheReadingRules) {
  // A value of the wrong kind is reported by its dotted member path and the type wanted, a number
  // also by its text. A syntax error gives an offset counted from 0: in {"name":"n"} x the stray x
  // is at 13, and in {} {} the second value starts at 3. 2147483648 is one above INT32_MAX and
  // must fail rather than wrap round.
  const ReadCase cases[] = {
      {"a missing latest event stays empty", R"({"id":"c","name":"n"})", "",
       [](V1ClusterResponse& r) { r.Id = "c", r.Name = "n"; }},
      {"nested records and white space", " {\n\"latest_event\": {\"cluster\": {\"state\": 200}, \"detail\": "
       "{\"message\": \"RESOURCES_COMPLETED\"}}} \n", "",
       [](V1ClusterResponse& r) {
         r.LatestEvent.Cluster.State = 200;
         r.LatestEvent.Detail.Message = "RESOURCES_COMPLETED";
       }},
      {"member names match in any letter case; unknown members are ignored",
       R"({"NODE_COUNT":3,"Available":true,"unknown":{"x":[1,2]}})", "",
       [](V1ClusterResponse& r) { r.NodeCount = 3, r.Available = true; }},
      {"members apply in document order", R"({"Name":"a","name":"b","NAME":"c"})", "",
       [](V1ClusterResponse& r) { r.Name = "c"; }},
      {"null members leave their fields empty",
       R"({"name":null,"node_count":null,"available":null,"latest_event":null})", "", [](V1ClusterResponse&) {}},
      {"int32 limits", R"({"node_count":-2147483648,"storage_size":2147483647})", "",
       [](V1ClusterResponse& r) { r.NodeCount = INT32_MIN, r.StorageSize = INT32_MAX; }},
      {"a bare null leaves the record empty", " null ", "", [](V1ClusterResponse&) {}},
      {"number as string", R"({"node_count":"3"})",
       "json: cannot unmarshal string into field V1ClusterResponse.node_count of type int32", [](V1ClusterResponse&) {}},
      {"fraction", R"({"node_count":2.5})",
       "json: cannot unmarshal number 2.5 into field V1ClusterResponse.node_count of type int32",
       [](V1ClusterResponse&) {}},
      {"beyond int32", R"({"node_count":2147483648})",
       "json: cannot unmarshal number 2147483648 into field V1ClusterResponse.node_count of type int32",
       [](V1ClusterResponse&) {}},
      {"flag as number", R"({"available":1})",
       "json: cannot unmarshal number 1 into field V1ClusterResponse.available of type bool",
       [](V1ClusterResponse&) {}},
      {"text as number", R"({"name":5})",
       "json: cannot unmarshal number 5 into field V1ClusterResponse.name of type string", [](V1ClusterResponse&) {}},
      {"the first mismatch is named and the rest still filled",
       R"({"latest_event":{"cluster":{"state":"x"}},"node_count":"y","name":"n"})",
       "json: cannot unmarshal string into field V1ClusterResponse.latest_event.cluster.state of type int32",
       [](V1ClusterResponse& r) { r.Name = "n"; }},
      {"an array is not a record", "[]",
       "json: cannot unmarshal array into value of type V1ClusterResponse", [](V1ClusterResponse&) {}},
      {"trailing data", R"({"name":"n"} x)", "json: syntax error at offset 13", [](V1ClusterResponse&) {}},
      {"two values", R"({} {})", "json: syntax error at offset 3", [](V1ClusterResponse&) {}},
      {"truncated", R"({"name":)", "unexpected end of JSON input", [](V1ClusterResponse&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `want` starts as a default record and `expect` changes just the fields the text should fill,
    // so the comparison also catches a field filled by mistake.
    V1ClusterResponse got, want;
    c.expect(want);
    auto status = decode(got, c.json, "application/json");
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      // ASSERT, not EXPECT: the next line reads the error, which is there only when the decoding
      // failed.
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.error);
    }
    // Among the failing cases only this one has its record compared: state and node_count do not
    // match, yet the name after them must arrive. The case is found by its name, so renaming it in
    // the table alone would silently drop the check. The std::string makes this a comparison of
    // texts and not of pointers.
    if (c.error.empty() || c.name == std::string("the first mismatch is named and the rest still filled")) {
      EXPECT_EQ(got, want);
    }
  }
}

// A parse error names the offset, never the text that was read.
TEST(JsonReading, SyntaxErrorsDoNotEchoTheBody) {
  V1EnvironmentCreate201 target;
  // The misplaced word comes right after the secret, so an error that quoted the text around the
  // offset would show one or both.
  auto status = decode(target, R"({"api_token":"s3cr3t" oops})", "application/json");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(status.error().message().find("oops"), std::string::npos);
}

TEST(JsonReading, ListsOfRecords) {
  // Starts with an element so that decoding an empty list has something to remove; a reader that
  // only appended would leave it there.
  std::vector<V1LicenseResponse> list{{"stale", "", "", ""}};
  ASSERT_TRUE(decode(list, "[]", "application/json").ok());
  EXPECT_TRUE(list.empty());

  // A null element becomes an empty record and keeps its place, so "c" is still the third.
  ASSERT_TRUE(decode(list, R"([{"id":"a"},null,{"id":"c"}])", "application/json").ok());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, "a");
  EXPECT_EQ(list[1].Id, "");
  EXPECT_EQ(list[2].Id, "c");

  // A single object is not taken as a list of one. The type in the message carries [] before the
  // record's name.
  auto status = decode(list, R"({"id":"a"})", "application/json");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "json: cannot unmarshal object into value of type []V1LicenseResponse");

  // Read element by element, but with the errors of reading it whole: the
  // first mismatch, and a syntax error anywhere before any mismatch. A list
  // that fails leaves the target as it was.
  list = {{"kept", "", "", ""}};
  // Two elements do not match; the error must be about the earlier, the number 7, and not about
  // `true`.
  status = decode(list, R"([{"id":"a"},{"id":7},{"id":true}])", "application/json");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "json: cannot unmarshal number 7 into field V1LicenseResponse.id of type string");
  // The text ends after a comma. The 7 comes first, but the syntax error is the one reported, so
  // the reader may not return at the first mismatch before it has checked the rest.
  status = decode(list, R"([{"id":7},{"id":"b"},)", "application/json");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "unexpected end of JSON input");
  // Neither failed read changed the list, although each text held an element that decodes: "a" in
  // the first, "b" in the second.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, "kept");
}

TEST(JsonReading, FreeFormObjectsHoldAnyValue) {
  FreeFormObject obj;
  ASSERT_TRUE(decode(obj, R"({"b":[true,null,"x"],"a":1,"c":{"d":2.5,"e":1e6},"a":7})", "application/json").ok());
  // Four members in the text give three entries, because "a" appears twice.
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_TRUE(obj["a"].is_number_float());  // numbers are doubles
  EXPECT_EQ(obj["a"].get<double>(), 7.0);   // a repeated member: the last one counts
  // The dump orders the keys, a before b before c, though the text starts with b. A null prints as
  // <nil> and 1e6 in its shortest form, 1e+06.
  EXPECT_EQ(Dump(obj), "map[a:7 b:[true <nil> x] c:map[d:2.5 e:1e+06]]");

  FreeFormObject notObject;
  EXPECT_EQ(decode(notObject, "[1]", "application/json").error().message(),
            "json: cannot unmarshal array into value of type object");
}

// Nesting is bounded so that hostile input cannot exhaust the stack.
// As the service's Go clients read: what is not read is checked for its
// syntax only, and an escaped surrogate that pairs with nothing reads as
// U+FFFD; what is read keeps its checks and their texts.
TEST(JsonReading, LenientWhereGoIsLenient) {
  // The defaults let a failing case stop after `error`; its record is not compared.
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // "" when it decodes
    std::string clusterName = "";
    int32_t nodeCount = 0;
  };
  const Case cases[] = {
      {"a number beyond range, not read", R"({"name":"c","extra":[1e400,-2E+999],"node_count":3})", "", "c", 3},
      {"a number beyond range, read", R"({"name":"c","node_count":1e400})", "json: number out of range at offset 29"},
      {"beyond range as a member of a record read", R"({"latest_event":{"cluster":{"state":-1e999}}})",
       "json: number out of range at offset 41"},
      {"a lone surrogate, not read", R"({"name":"c","extra":"\udc00x\ud800"})", "", "c"},
      {"a lone surrogate, read", R"({"name":"a\ud800b"})", "", "a\xEF\xBF\xBD" "b"},
      {"a pair stays a pair", R"({"name":"\ud83d\ude00"})", "", "\xF0\x9F\x98\x80"},
      {"a high surrogate before a pair", R"({"name":"\ud800\ud800\udc00"})", "", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"syntax is still checked where nothing is read", R"({"name":"c","extra":1e400,})",
       "json: syntax error at offset 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V1ClusterResponse got;
    auto status = decode(got, c.json, "application/json");
    if (!c.error.empty()) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.error);
      // The name and the node count are checked only for texts that decode.
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(got.Name, c.clusterName);
    EXPECT_EQ(got.NodeCount, c.nodeCount);
  }
  // One odd record no longer breaks a whole list.
  std::vector<V1ClusterResponse> list;
  // "x" and "y" match no field of the record, so neither the number nor the lone surrogate is
  // converted.
  ASSERT_TRUE(decode(list, R"([{"id":"a","x":1e400},{"id":"b","y":"\udfff"}])", "application/json").ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Id, "b");
  // A free-form object is read whole.
  FreeFormObject object;
  // Here each member is kept, so the range check reaches nested values too; 14 is the last digit
  // of 1e400.
  EXPECT_EQ(decode(object, R"({"a":{"b":1e400}})", "application/json").error().message(),
            "json: number out of range at offset 14");
}

TEST(JsonReading, DeepNestingIsRefused) {
  FreeFormObject obj;
  // The brackets balance, so the text is valid JSON and only its depth can be the reason to refuse
  // it. 10000 levels fail and 900 pass; the exact limit between them is not fixed by this test.
  const std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_EQ(decode(obj, deep, "application/json").error().message(), "json: exceeded max depth");
  const std::string fine = "{\"a\":" + std::string(900, '[') + std::string(900, ']') + "}";
  EXPECT_TRUE(decode(obj, fine, "application/json").ok());
}

TEST(LogRenderings, IndentedJsonLeavesOutNamedMembers) {
  // The values go by position: the fourth is api_token, the one left out below. The expected text
  // shows that its comma and its line go with it.
  V1EnvironmentCreate201 answer{"env-1", "prod", 7, "s3cr3t", "arn:role", "t0", "t1"};
  const std::string_view leaveOut[] = {"api_token"};
  auto text = ToIndentedJson(answer, leaveOut);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "    \"id\": \"env-1\",\n"
            "    \"name\": \"prod\",\n"
            "    \"client_id\": 7,\n"
            "    \"aws_iam_role_arn\": \"arn:role\",\n"
            "    \"created_at\": \"t0\",\n"
            "    \"updated_at\": \"t1\"\n"
            "}");

  V1DefaultsResponse defaults;
  defaults.Vertica.Versions = {"12"};
  // The empty sql_templates list is left out, while the empty "aws" record is written as {} on one
  // line. Nesting indents by four spaces, and no line feed ends the text, unlike a request body
  // from setBody.
  EXPECT_EQ(*ToIndentedJson(defaults),
            "{\n"
            "    \"vertica\": {\n"
            "        \"versions\": [\n"
            "            \"12\"\n"
            "        ]\n"
            "    },\n"
            "    \"aws\": {}\n"
            "}");
}

TEST(LogRenderings, RecordDumpIsOneLineInFieldOrder) {
  V1ClusterResponse r;
  r.Id = "c1";
  r.Name = "main";
  r.NodeCount = 3;
  r.Available = true;
  r.LatestEvent = {"t", {200}, {"RESOURCES_COMPLETED", "all good"}};
  r.LicenseId = "lic";
  // Values stand without names, one space between them, and an empty text still takes its place.
  // The runs of spaces therefore count: the four after the 0 mean three empty texts, the five
  // after the first false mean four. Nested records get their own braces.
  EXPECT_EQ(Dump(r), "{c1 main 3 0    false     false   false true  {t {200} {RESOURCES_COMPLETED all good}} lic false}");
}

TEST(LogRenderings, FloatsUseTheShortestForm) {
  // The cases sit on both sides of the two switches to exponent form: 123456 is plain but 1e6 is
  // not, 0.0001 is plain but 0.00001 is not. 1234567 keeps all seven digits as 1.234567e+06, so
  // the form is not cut to six, and an exponent has at least two digits.
  const std::pair<double, const char*> cases[] = {
      {1, "1"}, {2.5, "2.5"}, {123456, "123456"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-0.5, "-0.5"}, {1e21, "1e+21"}};
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(codec::FormatFloat(value), text);
  }
}

// XML uses the records' own field names; entities are decoded on reading.
TEST(Xml, RecordsRoundTripAndDecode) {
  auto c = MinimalClusterCreate();
  // Holds the five characters that XML escapes. The two quotes are written as the numeric
  // references &#34; and &#39;, not as named entities.
  c.Name = "a<b>&\"c'";
  auto xml = setBody(Body::Of(c), "application/xml");
  ASSERT_TRUE(xml.ok());
  EXPECT_TRUE(xml->starts_with("<V1ClusterCreate><Name>a&lt;b&gt;&amp;&#34;c&#39;</Name><NodeCount>3</NodeCount>"))
      << *xml;
  V1ClusterCreate back;
  // A different media type from the one written with, and with a parameter: both must lead to the
  // same XML reader.
  ASSERT_TRUE(decode(back, *xml, "text/xml; charset=utf-8").ok());
  EXPECT_EQ(back, c);

  V1ClusterResponse r;
  // Holds things a reader must pass over: a declaration, a comment, an attribute, an unknown
  // element and a CDATA section directly inside the record. &#x41; is hexadecimal for 65, "A", and
  // &#66; is decimal for "B"; the spaces round the 4 are dropped before it is read as a number.
  ASSERT_TRUE(decode(r,
                     "<?xml version=\"1.0\"?><!-- c --><V1ClusterResponse id=\"x\"><Name>&#x41;&#66;</Name>"
                     "<NodeCount> 4 </NodeCount><Available>true</Available><LatestEvent><Cluster><State>500"
                     "</State></Cluster></LatestEvent><Other/><![CDATA[ignored]]></V1ClusterResponse>",
                     "application/xml")
                  .ok());
  EXPECT_EQ(r.Name, "AB");
  EXPECT_EQ(r.NodeCount, 4);
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.LatestEvent.Cluster.State, 500);

  EXPECT_EQ(decode(r, "<a><b></a>", "application/xml").error().message(),
            "XML syntax error on line 1: element <b> closed by </a>");
  // The root is called <a> here, yet the error is about NodeCount: the root's name is not compared
  // with the record's.
  EXPECT_EQ(decode(r, "<a><NodeCount>x</NodeCount></a>", "application/xml").error().message(),
            "xml: invalid int32 in element <NodeCount>");
}

// Found by fuzzing: a byte outside UTF-8 in XML text was kept, so the record
// no longer survived a trip through JSON. It is refused, with its line.
TEST(Xml, InvalidUtf8IsRefused) {
  V1ClusterResponse r;
  const auto refused = decode(r, "<V1ClusterResponse>\n<Id>c\xe0-1</Id></V1ClusterResponse>", "application/xml");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "XML syntax error on line 2: invalid UTF-8");
  // A real U+FFFD in the text, the bytes EF BF BD, is valid and must pass unchanged, so the check
  // may not treat that character as a sign of damage.
  ASSERT_TRUE(decode(r, "<V1ClusterResponse><Id>c\xc3\xa9-\xef\xbf\xbd</Id></V1ClusterResponse>", "application/xml")
                  .ok());
  EXPECT_EQ(r.Id, "c\xc3\xa9-\xef\xbf\xbd");
}

}  // namespace
}  // namespace apiclient
