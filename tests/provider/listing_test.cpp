// What a list resource hands the host from a list answer: display names that
// tell repeated names apart, no record that nothing could import, and no
// object once the host wants no more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/listing.h"

namespace {

// DisplayNames and ListRecords read Id and Name from the records directly, so the field names
// matter.
struct Record {
  std::string Id;
  std::string Name;
};

struct Model {
  std::string name;
};

// Every holder of a repeated name gets its id, the first included, and a record with an empty name
// is shown by its id: "4".
TEST(ListingTest, DisplayNamesTellRepeatedNamesApart) {
  const std::vector<Record> records{{"1", "dup"}, {"2", "solo"}, {"3", "dup"}, {"4", ""}};
  EXPECT_EQ(provider::DisplayNames(records), (std::vector<std::string>{"dup (1)", "solo", "dup (3)", "4"}));
}

TEST(ListingTest, RecordsHandedOverUntilTheHostWantsNoMore) {
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::size_t wanted;
    std::vector<std::string> handed;  // "id=name"
  };
  // With wanted at 2, the callback returns false once the second record is in (2 < 2), so "c" is
  // never handed over. The record without an id is skipped without an error, and the listing goes
  // on to the next.
  const Case cases[] = {
      {"all", {{"1", "a"}, {"2", "b"}}, 10, {"1=a", "2=b"}},
      {"stops when told", {{"1", "a"}, {"2", "b"}, {"3", "c"}}, 2, {"1=a", "2=b"}},
      {"a record without an id is left out", {{"", "ghost"}, {"2", "b"}}, 10, {"2=b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> handed;
    const orv::tf::Found<Model> found = [&](const Model& model, const std::string& id, const std::string&) {
      handed.push_back(id + "=" + model.name);
      return handed.size() < c.wanted;
    };
    // The cases are const, so the records are copied into an answer that can then be moved.
    provider::Answer<std::vector<Record>> answer{c.records, nullptr};
    auto diagnostics = provider::ListRecords(
        orv::Result<provider::Answer<std::vector<Record>>>(std::move(answer)),
        [](Model& model, const Record& record) { model.name = record.Name; }, found);
    EXPECT_FALSE(diagnostics.hasError()) << c.name;
    EXPECT_EQ(handed, c.handed) << c.name;
  }
}

// The error's text becomes the diagnostic's summary, and the callback must not run.
TEST(ListingTest, AFailedListIsTheError) {
  const orv::tf::Found<Model> found = [](const Model&, const std::string&, const std::string&) -> bool {
    // ADD_FAILURE records the failure and goes on; gtest's fatal assertions return void and would
    // not compile in a lambda that returns bool.
    ADD_FAILURE() << "nothing may be handed over";
    return true;
  };
  auto diagnostics = provider::ListRecords(orv::Result<provider::Answer<std::vector<Record>>>(orv::Error("refused")),
                                           [](Model&, const Record&) {}, found);
  ASSERT_TRUE(diagnostics.hasError());
  EXPECT_EQ(diagnostics[0].summary, "refused");
}

}  // namespace
