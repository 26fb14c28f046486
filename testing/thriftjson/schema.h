// The services, records and enumerations of Thrift definition files, read from the
// compiler's descriptions, so that messages can be decoded and built without generated code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::thriftjson {

class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind { Void, Bool, I8, I16, I32, I64, Double, String, Binary, Struct, List, Set, Map, Enum };

struct Type {
  Kind kind = Kind::Void;
  // Qualified name ("module.Name") of a record or an enumeration.
  std::string name;
  // List and set: the element; map: the key, then the value.
  std::vector<Type> params;
};

enum class Requiredness { Required, Optional, Default };

struct Field {
  int16_t id = 0;
  std::string name;
  Type type;
  Requiredness requiredness = Requiredness::Default;
};

struct Record {
  std::string name;
  bool isException = false;
  bool isUnion = false;
  std::vector<Field> fields;

  const Field* fieldById(int16_t id) const;
  const Field* fieldByName(std::string_view name) const;
};

struct Function {
  std::string name;
  bool oneway = false;
  Record args;
  // Field 0 "success" unless the function returns void, then the declared exceptions.
  Record result;
};

struct Service {
  std::string name;
  std::string module;
  // Qualified name of the service this one extends, or empty.
  std::string extends;
  std::vector<Function> functions;
};

struct Enumeration {
  std::string name;
  std::vector<std::pair<std::string, int32_t>> members;

  std::optional<int32_t> valueOf(std::string_view member) const;
  const std::string* nameOf(int32_t value) const;
};

class Schema {
 public:
  // Reads every "*.json" description (`thrift --gen json`) in `jsonFolder`. Thrift's JSON
  // generator writes enumeration-typed fields as plain i32; when `xmlFolder` is given, the
  // "*.xml" descriptions (`thrift --gen xml`) of the same files restore those references.
  static Schema load(const std::filesystem::path& jsonFolder, const std::filesystem::path& xmlFolder = {});
  // The descriptions of several folders as one schema (the engine's files beside the shell's).
  // A file described in two folders is refused: its records and services would clash.
  static Schema load(const std::vector<std::filesystem::path>& jsonFolders,
                     const std::filesystem::path& xmlFolder = {});
  static Schema fromTexts(const std::vector<std::string>& jsonTexts,
                          const std::vector<std::string>& xmlTexts = {});

  // By unqualified name, or "module.Name" when two files declare the same name.
  const Service& service(std::string_view name) const;
  // Looks through the services this one extends as well; nullptr when unknown.
  const Function* function(const Service& service, std::string_view method) const;
  // Every function of `service`, inherited ones included, in declaration order.
  std::vector<const Function*> functions(const Service& service) const;
  const Record& record(const std::string& qualifiedName) const;
  const Enumeration* enumeration(const std::string& qualifiedName) const;
  std::vector<std::string> serviceNames() const;

 private:
  void addJson(const std::string& text);
  void addXml(const std::vector<std::string>& texts);

  std::map<std::string, Record> records_;
  std::map<std::string, Enumeration> enums_;
  std::map<std::string, Service> services_;  // by qualified name
  std::vector<std::string> modules_;
};

}  // namespace kiv::thriftjson
