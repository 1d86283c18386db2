// The records that travel as request and answer bodies, the service's error
// record, and the options records of the operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/codec.h"

namespace apiclient {

// ---- Environments ---------------------------------------------------------------

struct V1EnvironmentCreate {
  // The record is an aggregate, so members are filled by position or by designated name. Inserting
  // or reordering members changes what a positional initializer such as {"dev", "arn"} means, so
  // new ones are best placed last.
  std::string Name;
  // Plain text has no separate unset state: a caller who leaves the role out and one who sets ""
  // produce equal records.
  std::string AwsIamRoleArn;

  // A string_view over a literal has static storage, so it needs no object and cannot dangle.
  // Being static, it adds nothing to the record's size and takes no part in operator==.
  static constexpr std::string_view kName = "V1EnvironmentCreate";
  // Describes the record without needing an instance: each entry pairs a pointer to member with
  // the member's C++ name and its snake_case key. Being constexpr, the table can be walked by
  // generic code at compile time. A member added above but not listed here still counts in
  // operator==, yet code that walks this table would not see it.
  static constexpr auto fields() {
    using R = V1EnvironmentCreate;
    // Entries follow the declaration order. AwsIamRoleArn alone carries kOmitEmpty; Name does not,
    // so an empty name is not treated the same way as an empty role.
    return std::tuple{field(&R::Name, "Name", "name"),
                      field(&R::AwsIamRoleArn, "AwsIamRoleArn", "aws_iam_role_arn", kOmitEmpty)};
  }
  // The defaulted comparison goes member by member in declaration order and is exact: letter case
  // and spaces count. It compiles to a usable operator only while each member's type has its own
  // ==.
  bool operator==(const V1EnvironmentCreate&) const = default;
};

// Holds what V1EnvironmentResponse holds plus ClientId and ApiToken. Code that needs the token has
// to take it from this record, since V1EnvironmentResponse has no member for it.
struct V1EnvironmentCreate201 {
  std::string Id;
  std::string Name;
  // The initializer matters: without it a default-made local record would hold an indeterminate
  // number, and operator== would read it. Zero therefore also stands for a value that was not
  // filled in.
  std::int32_t ClientId = 0;
  // A credential in plain text, so a record dumped whole through fields() would reveal it. It is
  // also compared by operator==, so two records of one environment with different tokens are
  // unequal.
  std::string ApiToken;
  std::string AwsIamRoleArn;
  // Times are kept as text and not parsed here, so operator== compares spelling: the same instant
  // as "2020-01-01T00:00:00Z" and "2020-01-01T00:00:00+00:00" counts as different.
  std::string CreatedAt;
  std::string UpdatedAt;

  static constexpr std::string_view kName = "V1EnvironmentCreate201";
  static constexpr auto fields() {
    using R = V1EnvironmentCreate201;
    // No entry carries kOmitEmpty, AwsIamRoleArn included, although the same member does carry it
    // in V1EnvironmentCreate.
    return std::tuple{field(&R::Id, "Id", "id"),
                      field(&R::Name, "Name", "name"),
                      field(&R::ClientId, "ClientId", "client_id"),
                      field(&R::ApiToken, "ApiToken", "api_token"),
                      field(&R::AwsIamRoleArn, "AwsIamRoleArn", "aws_iam_role_arn"),
                      field(&R::CreatedAt, "CreatedAt", "created_at"),
                      field(&R::UpdatedAt, "UpdatedAt", "updated_at")};
  }
  bool operator==(const V1EnvironmentCreate201&) const = default;
};

// Shares five members with V1EnvironmentCreate201 but is a separate type with no conversion
// between them, so copying from one to the other is done member by member.
struct V1EnvironmentResponse {
  std::string Id;
  std::string Name;
  std::string AwsIamRoleArn;
  std::string CreatedAt;
  std::string UpdatedAt;

  static constexpr std::string_view kName = "V1EnvironmentResponse";
  static constexpr auto fields() {
    using R = V1EnvironmentResponse;
    return std::tuple{field(&R::Id, "Id", "id"),
                      field(&R::Name, "Name", "name"),
                      field(&R::AwsIamRoleArn, "AwsIamRoleArn", "aws_iam_role_arn"),
                      field(&R::CreatedAt, "CreatedAt", "created_at"),
                      field(&R::UpdatedAt, "UpdatedAt", "updated_at")};
  }
  bool operator==(const V1EnvironmentResponse&) const = default;
};

// Carries just the token. Which environment it belongs to is not in the record, so the caller has
// to keep that association itself.
struct V1EnvironmentTokenPut200 {
  std::string ApiToken;

  static constexpr std::string_view kName = "V1EnvironmentTokenPut200";
  static constexpr auto fields() { return std::tuple{field(&V1EnvironmentTokenPut200::ApiToken, "ApiToken", "api_token")}; }
  bool operator==(const V1EnvironmentTokenPut200&) const = default;
};

// Both members are plain text; the template is held as received and is not split or interpreted by
// this record.
struct V1InitResponse {
  std::string InstructionsUrl;
  std::string Template;

  static constexpr std::string_view kName = "V1InitResponse";
  static constexpr auto fields() {
    using R = V1InitResponse;
    return std::tuple{field(&R::InstructionsUrl, "InstructionsUrl", "instructions_url"),
                      field(&R::Template, "Template", "template")};
  }
  bool operator==(const V1InitResponse&) const = default;
};

// ---- Clusters and events -----------------------------------------------------------

struct V1ClusterCreate {
  std::string Name;
  // Signed and unchecked: zero and negative counts are representable and nothing in the record
  // rejects them, so range checks belong to whoever fills it in.
  std::int32_t NodeCount = 0;
  std::int32_t StorageSize = 0;
  std::string AwsInstanceType;
  std::string VerticaVersion;
  // A bool left alone is false, which cannot be told from a deliberate false. The entry for this
  // member has no kOmitEmpty, unlike the ones for EnableEonMode and ProtectedDelete.
  bool UseAwsSpotInstances = false;
  bool EnableBackups = false;
  std::string AwsVpcId;
  std::string AwsSubnetId;
  std::string AwsRegion;
  bool EnableEonMode = false;
  std::string DatabaseName;
  // A secret held in plain text and listed in fields(), so generic output of this record includes
  // it. V1ClusterResponse has no counterpart, so it cannot be read back from there.
  std::string DatabaseMasterPassword;
  std::string LicenseId;
  std::string SourceDatabaseConfig;
  bool ProtectedDelete = false;
  std::string AdditionalConfiguration;

  static constexpr std::string_view kName = "V1ClusterCreate";
  static constexpr auto fields() {
    using R = V1ClusterCreate;
    // Twelve of the seventeen entries are unmarked; the five with kOmitEmpty are EnableEonMode,
    // LicenseId, SourceDatabaseConfig, ProtectedDelete and AdditionalConfiguration. For the two
    // bools among them, false is the empty value, so an explicit false and an untouched default
    // are handled alike.
    return std::tuple{field(&R::Name, "Name", "name"),
                      field(&R::NodeCount, "NodeCount", "node_count"),
                      field(&R::StorageSize, "StorageSize", "storage_size"),
                      field(&R::AwsInstanceType, "AwsInstanceType", "aws_instance_type"),
                      field(&R::VerticaVersion, "VerticaVersion", "vertica_version"),
                      field(&R::UseAwsSpotInstances, "UseAwsSpotInstances", "use_aws_spot_instances"),
                      field(&R::EnableBackups, "EnableBackups", "enable_backups"),
                      field(&R::AwsVpcId, "AwsVpcId", "aws_vpc_id"),
                      field(&R::AwsSubnetId, "AwsSubnetId", "aws_subnet_id"),
                      field(&R::AwsRegion, "AwsRegion", "aws_region"),
                      field(&R::EnableEonMode, "EnableEonMode", "enable_eon_mode", kOmitEmpty),
                      field(&R::DatabaseName, "DatabaseName", "database_name"),
                      field(&R::DatabaseMasterPassword, "DatabaseMasterPassword", "database_master_password"),
                      field(&R::LicenseId, "LicenseId", "license_id", kOmitEmpty),
                      field(&R::SourceDatabaseConfig, "SourceDatabaseConfig", "source_database_config", kOmitEmpty),
                      field(&R::ProtectedDelete, "ProtectedDelete", "protected_delete", kOmitEmpty),
                      field(&R::AdditionalConfiguration, "AdditionalConfiguration", "additional_configuration",
                            kOmitEmpty)};
  }
  bool operator==(const V1ClusterCreate&) const = default;
};

// Neither member has an unset state, so the record cannot say "change only this one".
// V1ClusterUpdate{.NodeCount = 5} also holds ProtectedDelete = false; to change one value, fill
// the other with the cluster's current one first, for instance from V1ClusterResponse.
struct V1ClusterUpdate {
  std::int32_t NodeCount = 0;
  bool ProtectedDelete = false;

  static constexpr std::string_view kName = "V1ClusterUpdate";
  static constexpr auto fields() {
    using R = V1ClusterUpdate;
    // ProtectedDelete is unmarked here but carries kOmitEmpty in V1ClusterCreate. The difference
    // matters: with the mark, switching protection off would look the same as not mentioning it.
    return std::tuple{field(&R::NodeCount, "NodeCount", "node_count"),
                      field(&R::ProtectedDelete, "ProtectedDelete", "protected_delete")};
  }
  bool operator==(const V1ClusterUpdate&) const = default;
};

// A record around a single number, because the event nests it under its own "cluster" key. It is
// declared before V1EventResponse, which holds it by value and so needs the complete type.
struct EventInfoRelatedToCluster {
  // The number is kept raw, with no enum behind it, so a value this code does not know is still
  // stored and compared like any other.
  std::int32_t State = 0;

  static constexpr std::string_view kName = "EventInfoRelatedToCluster";
  static constexpr auto fields() { return std::tuple{field(&EventInfoRelatedToCluster::State, "State", "state")}; }
  bool operator==(const EventInfoRelatedToCluster&) const = default;
};

struct SpecificDetailsAboutTheEvent {
  std::string Message;
  std::string Description;

  static constexpr std::string_view kName = "SpecificDetailsAboutTheEvent";
  static constexpr auto fields() {
    using R = SpecificDetailsAboutTheEvent;
    return std::tuple{field(&R::Message, "Message", "message"), field(&R::Description, "Description", "description")};
  }
  bool operator==(const SpecificDetailsAboutTheEvent&) const = default;
};

// Nests two records by value, so its table leads to theirs: generic code reaches the message
// through "detail" and then "message". Its operator== likewise relies on the operators of both
// nested types.
struct V1EventResponse {
  std::string Time;
  EventInfoRelatedToCluster Cluster;
  SpecificDetailsAboutTheEvent Detail;

  static constexpr std::string_view kName = "V1EventResponse";
  static constexpr auto fields() {
    using R = V1EventResponse;
    return std::tuple{field(&R::Time, "Time", "time"), field(&R::Cluster, "Cluster", "cluster"),
                      field(&R::Detail, "Detail", "detail")};
  }
  bool operator==(const V1EventResponse&) const = default;
};

// Members are not in the same order as in V1ClusterCreate: AwsRegion, for example, comes fifth
// here and tenth there. Copy between the two by name, not by position.
struct V1ClusterResponse {
  std::string Id;
  std::string Name;
  std::int32_t NodeCount = 0;
  std::int32_t StorageSize = 0;
  std::string AwsRegion;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool EnableBackups = false;
  std::string AwsVpcId;
  std::string AwsSubnetId;
  std::string AwsInstanceType;
  std::string VerticaVersion;
  bool UseAwsSpotInstances = false;
  std::string DatabaseName;
  std::string DatabaseEndpoint;
  bool EnableEonMode = false;
  bool Available = false;
  std::string LastAvailabilityCheck;
  // Held by value, so it exists even when no event was filled in: it then has empty texts and
  // State 0. State 0 alone does not prove that an event took place; check that Time is non-empty
  // as well.
  V1EventResponse LatestEvent;
  std::string LicenseId;
  bool ProtectedDelete = false;

  static constexpr std::string_view kName = "V1ClusterResponse";
  static constexpr auto fields() {
    using R = V1ClusterResponse;
    // Of the 21 entries, UseAwsSpotInstances alone carries kOmitEmpty. A record in which it stays
    // false gives no hint whether the value was given or left out.
    return std::tuple{field(&R::Id, "Id", "id"),
                      field(&R::Name, "Name", "name"),
                      field(&R::NodeCount, "NodeCount", "node_count"),
                      field(&R::StorageSize, "StorageSize", "storage_size"),
                      field(&R::AwsRegion, "AwsRegion", "aws_region"),
                      field(&R::CreatedAt, "CreatedAt", "created_at"),
                      field(&R::UpdatedAt, "UpdatedAt", "updated_at"),
                      field(&R::EnableBackups, "EnableBackups", "enable_backups"),
                      field(&R::AwsVpcId, "AwsVpcId", "aws_vpc_id"),
                      field(&R::AwsSubnetId, "AwsSubnetId", "aws_subnet_id"),
                      field(&R::AwsInstanceType, "AwsInstanceType", "aws_instance_type"),
                      field(&R::VerticaVersion, "VerticaVersion", "vertica_version"),
                      field(&R::UseAwsSpotInstances, "UseAwsSpotInstances", "use_aws_spot_instances", kOmitEmpty),
                      field(&R::DatabaseName, "DatabaseName", "database_name"),
                      field(&R::DatabaseEndpoint, "DatabaseEndpoint", "database_endpoint"),
                      field(&R::EnableEonMode, "EnableEonMode", "enable_eon_mode"),
                      field(&R::Available, "Available", "available"),
                      field(&R::LastAvailabilityCheck, "LastAvailabilityCheck", "last_availability_check"),
                      field(&R::LatestEvent, "LatestEvent", "latest_event"),
                      field(&R::LicenseId, "LicenseId", "license_id"),
                      field(&R::ProtectedDelete, "ProtectedDelete", "protected_delete")};
  }
  bool operator==(const V1ClusterResponse&) const = default;
};

// ---- Licences ------------------------------------------------------------------

struct V1LicenseCreate {
  std::string Name;
  // The licence text exists in this record alone; V1LicenseResponse has no member for it, so a
  // caller who needs it later has to keep a copy.
  std::string Content;

  static constexpr std::string_view kName = "V1LicenseCreate";
  static constexpr auto fields() {
    using R = V1LicenseCreate;
    return std::tuple{field(&R::Name, "Name", "name"), field(&R::Content, "Content", "content")};
  }
  bool operator==(const V1LicenseCreate&) const = default;
};

// Id is what tells two licences apart here: two records with the same Name but different Id values
// compare unequal.
struct V1LicenseResponse {
  std::string Id;
  std::string Name;
  std::string CreatedAt;
  std::string UpdatedAt;

  static constexpr std::string_view kName = "V1LicenseResponse";
  static constexpr auto fields() {
    using R = V1LicenseResponse;
    return std::tuple{field(&R::Id, "Id", "id"), field(&R::Name, "Name", "name"),
                      field(&R::CreatedAt, "CreatedAt", "created_at"),
                      field(&R::UpdatedAt, "UpdatedAt", "updated_at")};
  }
  bool operator==(const V1LicenseResponse&) const = default;
};

// ---- Commands ------------------------------------------------------------------

struct V1RunSql {
  std::string Command;
  std::string Action;

  static constexpr std::string_view kName = "V1RunSql";
  static constexpr auto fields() {
    // Neither entry carries kOmitEmpty, so an empty Command or Action is not marked for leaving
    // out. The record does not check either text.
    return std::tuple{field(&V1RunSql::Command, "Command", "command"), field(&V1RunSql::Action, "Action", "action")};
  }
  bool operator==(const V1RunSql&) const = default;
};

struct V1ExecuteCommandResponse {
  // Kept as opaque text, with no numeric parsing, so leading zeros and letter case survive.
  std::string CommandId;

  static constexpr std::string_view kName = "V1ExecuteCommandResponse";
  static constexpr auto fields() {
    return std::tuple{field(&V1ExecuteCommandResponse::CommandId, "CommandId", "command_id")};
  }
  bool operator==(const V1ExecuteCommandResponse&) const = default;
};

struct V1CheckCommandResponse {
  // Free text with no fixed set of values in this record. Code that branches on it needs a path
  // for values it does not recognise.
  std::string Status;
  std::string Output;

  static constexpr std::string_view kName = "V1CheckCommandResponse";
  static constexpr auto fields() {
    using R = V1CheckCommandResponse;
    // Output carries kOmitEmpty while Status does not. An empty Output therefore does not tell a
    // command that printed nothing from one whose output was not supplied.
    return std::tuple{field(&R::Status, "Status", "status"), field(&R::Output, "Output", "output", kOmitEmpty)};
  }
  bool operator==(const V1CheckCommandResponse&) const = default;
};

// ---- Defaults --------------------------------------------------------------------

struct V1DefaultsOperation {
  std::string Key;
  std::string Description;
  std::string Operation;

  static constexpr std::string_view kName = "V1DefaultsOperation";
  static constexpr auto fields() {
    using R = V1DefaultsOperation;
    return std::tuple{field(&R::Key, "Key", "key"), field(&R::Description, "Description", "description"),
                      field(&R::Operation, "Operation", "operation")};
  }
  bool operator==(const V1DefaultsOperation&) const = default;
};

struct VerticaRelatedAttributes {
  // Vectors compare by length and then element by element, so order counts: {"9", "10"} and {"10",
  // "9"} make the records unequal. Duplicates are kept.
  std::vector<std::string> Versions;
  std::vector<V1DefaultsOperation> ToolCommands;
  std::vector<V1DefaultsOperation> SqlTemplates;

  static constexpr std::string_view kName = "VerticaRelatedAttributes";
  static constexpr auto fields() {
    using R = VerticaRelatedAttributes;
    // An empty vector stands both for a list that was absent and for one that was present with no
    // elements, as no member is optional.
    return std::tuple{field(&R::Versions, "Versions", "versions", kOmitEmpty),
                      field(&R::ToolCommands, "ToolCommands", "tool_commands", kOmitEmpty),
                      field(&R::SqlTemplates, "SqlTemplates", "sql_templates", kOmitEmpty)};
  }
  bool operator==(const VerticaRelatedAttributes&) const = default;
};

struct AwsRelatedConfigurations {
  std::vector<std::string> InstanceTypes;

  static constexpr std::string_view kName = "AwsRelatedConfigurations";
  static constexpr auto fields() {
    return std::tuple{field(&AwsRelatedConfigurations::InstanceTypes, "InstanceTypes", "instance_types", kOmitEmpty)};
  }
  bool operator==(const AwsRelatedConfigurations&) const = default;
};

// Both parts are held by value, so a default-made record can be read at once: Vertica.Versions and
// Aws.InstanceTypes are then simply empty, with no null to check for.
struct V1DefaultsResponse {
  VerticaRelatedAttributes Vertica;
  AwsRelatedConfigurations Aws;

  static constexpr std::string_view kName = "V1DefaultsResponse";
  static constexpr auto fields() {
    using R = V1DefaultsResponse;
    // kOmitEmpty is applied here to whole nested records, not to a text, number or list. What
    // counts as empty for a record is settled where the mark is handled, not in this table.
    return std::tuple{field(&R::Vertica, "Vertica", "vertica", kOmitEmpty), field(&R::Aws, "Aws", "aws", kOmitEmpty)};
  }
  bool operator==(const V1DefaultsResponse&) const = default;
};

// ---- Tokens, health, errors ---------------------------------------------------------

struct V1MasterTokenPut200 {
  // A credential, and the record's only content. Its table lists it like any other member, so
  // generic logging would print it.
  std::string Token;

  static constexpr std::string_view kName = "V1MasterTokenPut200";
  static constexpr auto fields() { return std::tuple{field(&V1MasterTokenPut200::Token, "Token", "token")}; }
  bool operator==(const V1MasterTokenPut200&) const = default;
};

struct Health200 {
  // Kept as text; the record does not turn it into a yes or no, so the caller compares it with the
  // spelling it expects.
  std::string Status;

  static constexpr std::string_view kName = "Health200";
  static constexpr auto fields() { return std::tuple{field(&Health200::Status, "Status", "status")}; }
  bool operator==(const Health200&) const = default;
};

// The service's explanation of a failure, sent with failure statuses.
struct Error {
  // Empty both when the service sent an empty explanation and when none was filled in, so an error
  // text built from it needs a fallback such as the HTTP status.
  std::string Message;

  static constexpr std::string_view kName = "Error";
  static constexpr auto fields() { return std::tuple{field(&Error::Message, "Message", "message")}; }
  bool operator==(const Error&) const = default;
};

// ---- Options records ------------------------------------------------------------------
// Each operation's optional values. A set OrvClientId (even an empty one) is
// sent as the "Orv-Client-Id" header. The tag only keeps the types apart.

template <class OperationTag>
struct ClientIdOpts {
  // Starts unset. Assigning "" makes it set, while reset() or std::nullopt clears it again, so
  // test has_value() and not whether the text is empty. The tags in the aliases below are only
  // declared, which is enough because no member uses OperationTag; a V1LicensesGetOpts passed
  // where a V1LicensesPostOpts is expected does not compile.
  std::optional<std::string> OrvClientId;
};

using V1ClientTokenOptionsOpts = ClientIdOpts<struct V1ClientTokenOptionsTag>;
using V1ClientTokenPutOpts = ClientIdOpts<struct V1ClientTokenPutTag>;
using V1DefaultsGetOpts = ClientIdOpts<struct V1DefaultsGetTag>;
using V1DefaultsOptionsOpts = ClientIdOpts<struct V1DefaultsOptionsTag>;
using V1EnvironmentsEnvironmentClustersClusterCommandCommandGetOpts =
    ClientIdOpts<struct V1EnvironmentsEnvironmentClustersClusterCommandCommandGetTag>;
using V1EnvironmentsEnvironmentClustersClusterCommandCommandOptionsOpts =
    ClientIdOpts<struct V1EnvironmentsEnvironmentClustersClusterCommandCommandOptionsTag>;
using V1EnvironmentsEnvironmentClustersClusterCommandOptionsOpts =
    ClientIdOpts<struct V1EnvironmentsEnvironmentClustersClusterCommandOptionsTag>;
using V1EnvironmentsEnvironmentClustersClusterCommandPostOpts =
    ClientIdOpts<struct V1EnvironmentsEnvironmentClustersClusterCommandPostTag>;
using V1EnvironmentsEnvironmentClustersClusterDeleteOpts =
    ClientIdOpts<struct V1EnvironmentsEnvironmentClustersClusterDeleteTag>;
using V1EnvironmentsEnvironmentClustersClusterGetOpts =
    ClientIdOpts<struct V1EnvironmentsEnvironmentClustersClusterGetTag>;
using V1EnvironmentsEnvironmentClustersClusterOptionsOpts =
    ClientIdOpts<struct V1EnvironmentsEnvironmentClustersClusterOptionsTag>;
using V1EnvironmentsEnvironmentClustersClusterPatchOpts =
    ClientIdOpts<struct V1EnvironmentsEnvironmentClustersClusterPatchTag>;
using V1EnvironmentsEnvironmentClustersOptionsOpts = ClientIdOpts<struct V1EnvironmentsEnvironmentClustersOptionsTag>;
using V1EnvironmentsEnvironmentClustersPostOpts = ClientIdOpts<struct V1EnvironmentsEnvironmentClustersPostTag>;
using V1EnvironmentsEnvironmentDeleteOpts = ClientIdOpts<struct V1EnvironmentsEnvironmentDeleteTag>;
using V1EnvironmentsEnvironmentGetOpts = ClientIdOpts<struct V1EnvironmentsEnvironmentGetTag>;
using V1EnvironmentsEnvironmentOptionsOpts = ClientIdOpts<struct V1EnvironmentsEnvironmentOptionsTag>;
using V1EnvironmentsEnvironmentTokenOptionsOpts = ClientIdOpts<struct V1EnvironmentsEnvironmentTokenOptionsTag>;
using V1EnvironmentsEnvironmentTokenPutOpts = ClientIdOpts<struct V1EnvironmentsEnvironmentTokenPutTag>;
using V1EnvironmentsGetOpts = ClientIdOpts<struct V1EnvironmentsGetTag>;
using V1EnvironmentsInitGetOpts = ClientIdOpts<struct V1EnvironmentsInitGetTag>;
using V1EnvironmentsOptionsOpts = ClientIdOpts<struct V1EnvironmentsOptionsTag>;
using V1EnvironmentsPostOpts = ClientIdOpts<struct V1EnvironmentsPostTag>;
using V1LicensesGetOpts = ClientIdOpts<struct V1LicensesGetTag>;
using V1LicensesLicenseDeleteOpts = ClientIdOpts<struct V1LicensesLicenseDeleteTag>;
using V1LicensesLicenseGetOpts = ClientIdOpts<struct V1LicensesLicenseGetTag>;
using V1LicensesLicenseOptionsOpts = ClientIdOpts<struct V1LicensesLicenseOptionsTag>;
using V1LicensesOptionsOpts = ClientIdOpts<struct V1LicensesOptionsTag>;
using V1LicensesPostOpts = ClientIdOpts<struct V1LicensesPostTag>;

// The list of clusters also takes "only_show_active" as a query value.
struct V1EnvironmentsEnvironmentClustersGetOpts {
  // Repeats the member of ClientIdOpts instead of inheriting it, so a change to that template does
  // not reach this record.
  std::optional<std::string> OrvClientId;
  // Text and not a bool, so the spelling of the value is the caller's choice. As an optional it
  // keeps three cases apart: unset, set to "", and set to a value such as "false"; has_value() is
  // true for the last two.
  std::optional<std::string> OnlyShowActive;
};

}  // namespace apiclient
