/*
 * Turns the texts of Thrift's JSON and XML descriptions into maps of records, enumerations and
 * services keyed by qualified name. Loading reads the folders into strings, builds the maps from
 * the JSON, then walks the XML only to turn i32 types already in the maps into enumerations. File
 * system and parser exceptions are rethrown as SchemaError. The lookups return pointers and
 * references into the maps, so a caller must keep the Schema alive while it uses them.
 */
#include "testing/thriftjson/schema.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kiv::thriftjson {

namespace {

// This file is optimised in debug builds too (testing/CMakeLists.txt). Its readers are instances
// of types no other file uses, so that the linker keeps these optimised copies of the parsers
// rather than the unoptimised ones of another file that reads JSON or XML.
using SchemaJson =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, long long, unsigned long long, double>;
namespace pt {
using namespace boost::property_tree;
// Orders keys just as std::less does; only its being a separate type matters, since that makes
// basic_ptree below a separate instance.
struct KeyLess : std::less<std::string> {};
using ptree = basic_ptree<std::string, std::string, KeyLess>;
}  // namespace pt

// An empty file gives an empty string rather than an error here; as a JSON description it then
// fails in the parser.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw SchemaError("cannot read " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks at the folder itself, not at its subfolders, and compares the extension exactly, case
// included.
std::vector<std::string> readAll(const std::filesystem::path& folder, const std::string& ext) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ext) {
      paths.push_back(entry.path());
    }
  }
  // A directory is listed in no particular order; sorting makes the order of the texts, and so
  // which faulty one is reported first, the same on each run.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> texts;
  for (const auto& p : paths) {
    texts.push_back(readText(p));
  }
  return texts;
}

// With module "shell", "Status" becomes "shell.Status", while "engine.Status" already names its
// module and stays as it is.
std::string qualify(const std::string& module, const std::string& name) {
  return name.find('.') == std::string::npos ? module + "." + name : name;
}

// Builds a type from a description's "<x>TypeId" word and its optional "<x>Type" object.
Type parseType(const std::string& module, const std::string& typeId, const SchemaJson* spec) {
  static const std::map<std::string, Kind> base = {
      {"void", Kind::Void},     {"bool", Kind::Bool},     {"i8", Kind::I8},   {"byte", Kind::I8},
      {"i16", Kind::I16},       {"i32", Kind::I32},       {"i64", Kind::I64}, {"double", Kind::Double},
      {"string", Kind::String}, {"binary", Kind::Binary},
  };
  // A base type is complete with its word alone, so `spec` may be null for it; the types below
  // need theirs.
  if (auto it = base.find(typeId); it != base.end()) {
    return Type{it->second, {}, {}};
  }
  if (!spec) {
    throw SchemaError("type '" + typeId + "' comes without its description");
  }
  // Reads a type parameter by recursion. For a list of maps, "elemTypeId" is "map" and the
  // "elemType" object becomes the spec in which the inner call finds "keyTypeId" and
  // "valueTypeId". A missing spec object is passed on as null, which suits a base type and throws
  // for the others.
  auto sub = [&](const char* idKey, const char* specKey) {
    const SchemaJson* s = spec->contains(specKey) ? &spec->at(specKey) : nullptr;
    return parseType(module, spec->at(idKey).get<std::string>(), s);
  };
  // The three share one kind; Record's isException and isUnion tell them apart. The name isn't
  // looked up here, so a type may refer to a record that is described later or in another file.
  if (typeId == "struct" || typeId == "exception" || typeId == "union") {
    return Type{Kind::Struct, qualify(module, spec->at("class").get<std::string>()), {}};
  }
  if (typeId == "list" || typeId == "set") {
    return Type{typeId == "list" ? Kind::List : Kind::Set, {}, {sub("elemTypeId", "elemType")}};
  }
  if (typeId == "map") {
    return Type{Kind::Map, {}, {sub("keyTypeId", "keyType"), sub("valueTypeId", "valueType")}};
  }
  throw SchemaError("unknown type '" + typeId + "'");
}

Field parseField(const std::string& module, const SchemaJson& j) {
  Field f;
  f.id = j.at("key").get<int16_t>();
  f.name = j.at("name").get<std::string>();
  f.type = parseType(module, j.at("typeId").get<std::string>(), j.contains("type") ? &j.at("type") : nullptr);
  // Only "required" and "optional" are told apart; an absent entry or another word gives Default.
  const auto req = j.value("required", std::string("req_out"));
  f.requiredness = req == "required"   ? Requiredness::Required
                   : req == "optional" ? Requiredness::Optional
                                       : Requiredness::Default;
  return f;
}

// Boost's XML reader puts an element's attributes in a child named "<xmlattr>", which is absent
// when the element has none.
const pt::ptree* attributes(const pt::ptree& node) {
  auto it = node.find("<xmlattr>");
  return it == node.not_found() ? nullptr : &it->second;
}

// A missing attribute and an empty one both give "", which callers take as absent.
std::string attribute(const pt::ptree& node, const std::string& name) {
  const auto* attrs = attributes(node);
  return attrs ? attrs->get<std::string>(name, "") : std::string();
}

// A typedef's node with the module it stands in, since unqualified names inside it belong to that
// module. The node is borrowed from the documents parsed in addXml.
struct XmlTypedef {
  std::string module;
  const pt::ptree* node;
};

// Thrift's JSON description loses which i32 fields are enumerations; its XML description
// names them (through typedefs, possibly of another file), so the two are walked together.
class EnumPatcher {
 public:
  // Keeps references only, so both maps must outlive the patcher.
  EnumPatcher(const std::map<std::string, Enumeration>& enums,
              const std::map<std::string, XmlTypedef>& typedefs)
      : enums_(enums), typedefs_(typedefs) {}

  // Changes `type` in place where the XML names an enumeration. `depth` counts typedef steps and
  // container levels together, so typedefs that lead back to themselves end in a SchemaError
  // instead of endless recursion.
  void patch(Type& type, const pt::ptree& node, const std::string& module, int depth = 0) const {
    if (depth > 32) {
      throw SchemaError("typedefs nest too deeply in " + module);
    }
    const auto kind = attribute(node, "type");
    if (kind == "id") {
      auto refModule = attribute(node, "type-module");
      // Without a "type-module" the name belongs to the module being walked.
      const auto name = qualify(refModule.empty() ? module : refModule, attribute(node, "type-id"));
      // An i32 field whose XML says "Colour" in module "shell" becomes an Enum named
      // "shell.Colour" if that enumeration is known. If "Colour" is a typedef instead, the walk
      // goes on at the typedef's node. A name that is neither, such as a struct's, leaves the type
      // alone.
      if (type.kind == Kind::I32 && enums_.count(name)) {
        type.kind = Kind::Enum;
        type.name = name;
      } else if (auto it = typedefs_.find(name); it != typedefs_.end()) {
        // Passes the typedef's own module, not the field's, because an unqualified target is to be
        // resolved where the typedef was written.
        patch(type, *it->second.node, it->second.module, depth + 1);
      }
      return;
    }
    // Does nothing when the XML lacks the tag or the type from the JSON has no such parameter, so
    // a mismatch between the two leaves the type as it was.
    auto child = [&](const char* tag, size_t index) {
      auto it = node.find(tag);
      if (it != node.not_found() && type.params.size() > index) {
        patch(type.params[index], it->second, module, depth + 1);
      }
    };
    if (kind == "list" || kind == "set") {
      child("elemType", 0);
    } else if (kind == "map") {
      // The indexes follow parseType, which stores the key's type first and the value's second.
      child("keyType", 0);
      child("valueType", 1);
    }
  }

 private:
  const std::map<std::string, Enumeration>& enums_;
  const std::map<std::string, XmlTypedef>& typedefs_;
};

// Pairs XML children with the record's fields by id, not by name. Children with another tag or
// without a "field-id" are passed over, as are ids the record doesn't have.
void patchFields(const EnumPatcher& patcher, Record& record, const pt::ptree& owner, const std::string& tag,
                 const std::string& module) {
  for (const auto& [childTag, child] : owner) {
    if (childTag != tag) {
      continue;
    }
    auto idText = attribute(child, "field-id");
    if (idText.empty()) {
      continue;
    }
    const auto id = static_cast<int16_t>(std::stoi(idText));
    for (auto& f : record.fields) {
      if (f.id == id) {
        patcher.patch(f.type, child, module);
      }
    }
  }
}

}  // namespace

// The pointer leads into `fields` and holds only until that vector changes; null means there is no
// such id.
const Field* Record::fieldById(int16_t id) const {
  for (const auto& f : fields) {
    if (f.id == id) {
      return &f;
    }
  }
  return nullptr;
}

const Field* Record::fieldByName(std::string_view fieldName) const {
  for (const auto& f : fields) {
    if (f.name == fieldName) {
      return &f;
    }
  }
  return nullptr;
}

std::optional<int32_t> Enumeration::valueOf(std::string_view member) const {
  for (const auto& [n, v] : members) {
    if (n == member) {
      return v;
    }
  }
  return std::nullopt;
}

// When members share a value, the first declared is returned: with A = 1 and B = 1, nameOf(1)
// gives "A", though valueOf("B") still gives 1.
const std::string* Enumeration::nameOf(int32_t value) const {
  for (const auto& [n, v] : members) {
    if (v == value) {
      return &n;
    }
  }
  return nullptr;
}

Schema Schema::load(const std::filesystem::path& jsonFolder, const std::filesystem::path& xmlFolder) {
  return load(std::vector<std::filesystem::path>{jsonFolder}, xmlFolder);
}

Schema Schema::load(const std::vector<std::filesystem::path>& jsonFolders,
                    const std::filesystem::path& xmlFolder) {
  try {
    std::vector<std::string> jsonTexts;
    for (const auto& folder : jsonFolders) {
      auto texts = readAll(folder, ".json");
      // Checked for each folder, so an empty one is reported by name even when the others hold
      // descriptions.
      if (texts.empty()) {
        throw SchemaError("no *.json description in " + folder.string());
      }
      jsonTexts.insert(jsonTexts.end(), std::make_move_iterator(texts.begin()),
                       std::make_move_iterator(texts.end()));
    }
    if (jsonTexts.empty()) {
      throw SchemaError("no folder of descriptions given");
    }
    std::vector<std::string> xmlTexts;
    // An empty path skips the XML, and enumeration fields stay i32. Unlike the JSON folders, an
    // XML folder without matching files is accepted.
    if (!xmlFolder.empty()) {
      xmlTexts = readAll(xmlFolder, ".xml");
    }
    return fromTexts(jsonTexts, xmlTexts);
  } catch (const std::filesystem::filesystem_error& e) {
    // A folder that is missing or can't be listed ends up here. The SchemaErrors thrown above are
    // of another type and pass through unchanged.
    throw SchemaError(e.what());
  }
}

Schema Schema::fromTexts(const std::vector<std::string>& jsonTexts,
                         const std::vector<std::string>& xmlTexts) {
  Schema schema;
  for (const auto& text : jsonTexts) {
    try {
      schema.addJson(text);
    } catch (const SchemaJson::exception& e) {
      throw SchemaError(std::string("malformed JSON description: ") + e.what());
    }
  }
  // Waits until the last JSON text is in, because a field may refer to an enumeration of a module
  // added after its own.
  try {
    schema.addXml(xmlTexts);
  } catch (const pt::ptree_error& e) {
    throw SchemaError(std::string("malformed XML description: ") + e.what());
  }
  return schema;
}

void Schema::addJson(const std::string& text) {
  const auto doc = SchemaJson::parse(text);
  const auto module = doc.at("name").get<std::string>();
  // Without this check a second description would silently replace entries of the same name in the
  // maps.
  if (std::find(modules_.begin(), modules_.end(), module) != modules_.end()) {
    throw SchemaError("'" + module + "' is described twice");
  }
  modules_.push_back(module);
  for (const auto& e : doc.value("enums", SchemaJson::array())) {
    Enumeration en;
    en.name = qualify(module, e.at("name").get<std::string>());
    for (const auto& m : e.at("members")) {
      en.members.emplace_back(m.at("name").get<std::string>(), m.at("value").get<int32_t>());
    }
    // std::move is only a cast here: the key is copied from `en.name` before the assignment moves
    // the contents out. The records and services below are stored in the same way.
    enums_[en.name] = std::move(en);
  }
  for (const auto& s : doc.value("structs", SchemaJson::array())) {
    Record r;
    r.name = qualify(module, s.at("name").get<std::string>());
    r.isException = s.value("isException", false);
    r.isUnion = s.value("isUnion", false);
    for (const auto& f : s.at("fields")) {
      r.fields.push_back(parseField(module, f));
    }
    records_[r.name] = std::move(r);
  }
  for (const auto& s : doc.value("services", SchemaJson::array())) {
    Service svc;
    svc.name = s.at("name").get<std::string>();
    svc.module = module;
    if (s.contains("extends")) {
      svc.extends = qualify(module, s.at("extends").get<std::string>());
    }
    for (const auto& fn : s.at("functions")) {
      Function f;
      f.name = fn.at("name").get<std::string>();
      f.oneway = fn.value("oneway", false);
      // Function "ping" of service "Peer" gets "Peer_ping_args" and "Peer_ping_result". These
      // records live inside the Function and aren't entered in records_, so record() doesn't serve
      // to look them up.
      f.args.name = svc.name + "_" + f.name + "_args";
      for (const auto& a : fn.at("arguments")) {
        f.args.fields.push_back(parseField(module, a));
      }
      f.result.name = svc.name + "_" + f.name + "_result";
      const auto ret = fn.at("returnTypeId").get<std::string>();
      // A void function gets no field 0, so its result starts with the first exception, or is
      // empty. addXml relies on this to tell whether there is a return type to patch.
      if (ret != "void") {
        f.result.fields.push_back(Field{
            0, "success", parseType(module, ret, fn.contains("returnType") ? &fn.at("returnType") : nullptr),
            Requiredness::Optional});
      }
      for (const auto& x : fn.value("exceptions", SchemaJson::array())) {
        auto field = parseField(module, x);
        // Overrides what the description says, since a reply carries either the result or an
        // exception, so no single field can be counted on.
        field.requiredness = Requiredness::Optional;
        f.result.fields.push_back(std::move(field));
      }
      svc.functions.push_back(std::move(f));
    }
    services_[module + "." + svc.name] = std::move(svc);
  }
}

void Schema::addXml(const std::vector<std::string>& texts) {
  // Sized once and not resized afterwards: the typedefs collected below hold pointers into these
  // trees, which must stay put until the patching is done.
  std::vector<pt::ptree> docs(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::istringstream in(texts[i]);
    pt::read_xml(in, docs[i]);
  }
  // Calls `fn` with the module name and node of each "document" element, for both passes below.
  auto documents = [&](auto&& fn) {
    for (const auto& doc : docs) {
      for (const auto& [tag, idl] : doc) {
        if (tag != "idl") {
          continue;
        }
        for (const auto& [dtag, document] : idl) {
          if (dtag == "document") {
            fn(attribute(document, "name"), document);
          }
        }
      }
    }
  };
  // A full pass of its own, because a typedef may be used by a document that comes before the one
  // declaring it.
  std::map<std::string, XmlTypedef> typedefs;
  documents([&](const std::string& module, const pt::ptree& document) {
    for (const auto& [tag, node] : document) {
      if (tag == "typedef") {
        typedefs[qualify(module, attribute(node, "name"))] = XmlTypedef{module, &node};
      }
    }
  });
  const EnumPatcher patcher(enums_, typedefs);
  documents([&](const std::string& module, const pt::ptree& document) {
    for (const auto& [tag, node] : document) {
      if (tag == "struct" || tag == "exception" || tag == "union") {
        auto it = records_.find(qualify(module, attribute(node, "name")));
        // Records that only the XML describes are skipped; this pass adds no entries, it only
        // refines those from the JSON.
        if (it != records_.end()) {
          patchFields(patcher, it->second, node, "field", module);
        }
      } else if (tag == "service") {
        auto it = services_.find(qualify(module, attribute(node, "name")));
        if (it == services_.end()) {
          continue;
        }
        for (const auto& [mtag, method] : node) {
          if (mtag != "method") {
            continue;
          }
          for (auto& f : it->second.functions) {
            if (f.name != attribute(method, "name")) {
              continue;
            }
            patchFields(patcher, f.args, method, "arg", module);
            patchFields(patcher, f.result, method, "throws", module);
            auto ret = method.find("returns");
            // For a void function that declares exceptions, the front field is an exception with
            // an id such as 1; the check for id 0 keeps the return type's node from being applied
            // to it.
            if (ret != method.not_found() && !f.result.fields.empty() && f.result.fields.front().id == 0) {
              patcher.patch(f.result.fields.front().type, ret->second, module);
            }
          }
        }
      }
    }
  });
}

const Service& Schema::service(std::string_view name) const {
  // Tries the name as a full key first, so "b.Peer" is found directly even when "a.Peer" exists
  // too.
  if (auto it = services_.find(std::string(name)); it != services_.end()) {
    return it->second;
  }
  const Service* found = nullptr;
  for (const auto& [qualified, svc] : services_) {
    if (svc.name == name) {
      // The scan goes on after the first match so that a second one is noticed: with "a.Peer" and
      // "b.Peer", asking for "Peer" throws instead of picking one.
      if (found) {
        throw SchemaError("service name '" + std::string(name) +
                          "' is ambiguous; qualify it with its file's name");
      }
      found = &svc;
    }
  }
  if (!found) {
    throw SchemaError("unknown service '" + std::string(name) + "'");
  }
  return *found;
}

// Searches the service itself before those it extends, so the nearest declaration wins. A base
// that isn't in the schema ends the search with null, and the depth limit stops services that
// extend each other in a circle.
const Function* Schema::function(const Service& svc, std::string_view method) const {
  const Service* s = &svc;
  for (int depth = 0; s && depth < 32; ++depth) {
    for (const auto& f : s->functions) {
      if (f.name == method) {
        return &f;
      }
    }
    if (s->extends.empty()) {
      return nullptr;
    }
    auto it = services_.find(s->extends);
    s = it == services_.end() ? nullptr : &it->second;
  }
  return nullptr;
}

std::vector<const Function*> Schema::functions(const Service& svc) const {
  std::vector<const Service*> chain;
  for (const Service* s = &svc; s && chain.size() < 32;) {
    // Inserting at the front puts the outermost base first: if C extends B and B extends A, the
    // chain is A, B, C and the functions come out in that order. The size limit above ends a
    // circular chain.
    chain.insert(chain.begin(), s);
    auto it = s->extends.empty() ? services_.end() : services_.find(s->extends);
    s = it == services_.end() ? nullptr : &it->second;
  }
  std::vector<const Function*> all;
  for (const auto* s : chain) {
    for (const auto& f : s->functions) {
      all.push_back(&f);
    }
  }
  return all;
}

// Throws for an unknown name, whereas enumeration() below returns null, so callers of that one
// must check.
const Record& Schema::record(const std::string& qualifiedName) const {
  auto it = records_.find(qualifiedName);
  if (it == records_.end()) {
    throw SchemaError("unknown record '" + qualifiedName + "'");
  }
  return it->second;
}

// The name in a type that the XML pass turned into Kind::Enum is always found, as it was checked
// against this same map.
const Enumeration* Schema::enumeration(const std::string& qualifiedName) const {
  auto it = enums_.find(qualifiedName);
  return it == enums_.end() ? nullptr : &it->second;
}

// Gives unqualified names in the order of the qualified keys, so a name declared in two modules
// appears twice, and service() refuses it until it is qualified.
std::vector<std::string> Schema::serviceNames() const {
  std::vector<std::string> names;
  for (const auto& [qualified, svc] : services_) {
    names.push_back(svc.name);
  }
  return names;
}

}  // namespace kiv::thriftjson
