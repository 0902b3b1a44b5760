// The long-term store: StoreItem, the abstract Store that Python may implement (through PyStore)
// and the engine's InMemoryStore.

#include <pybind11/stl.h>

#include <type_traits>

#include "convert/json.hpp"
#include "engine/engine_gil.hpp"
#include "store/store.hpp"
#include "vantorel/graph/store.hpp"

namespace vantorel::pybind {

namespace {

using graph::InMemoryStore;
using graph::Namespace;
using graph::Store;
using graph::StoreItem;

// Lets a Python subclass of Store answer the engine's calls. Every call takes the GIL, so the
// engine may call it from any thread. The holder is a plain shared_ptr: the engine's share keeps
// this adaptor alive, not the Python instance; once that is gone every call fails as if nothing
// were overridden.
class PyStore final : public Store {
 public:
  // Every override follows the same steps: take the GIL, look up a Python method of that name on
  // the instance wrapping this object, fail if there is none, and convert the arguments and result
  // across. Here the json value is turned into a new Python object before the call.
  void put(const Namespace& ns, const std::string& key, const json& value) override {
    EngineGil gil;
    // The cast to const Store* matches the type pybind registered, so get_override can find the
    // Python instance that wraps this adaptor.
    py::function override = py::get_override(static_cast<const Store*>(this), "put");
    if (!override) pure_virtual("put");
    override(ns, key, json_to_python(value));
  }

  std::optional<StoreItem> get(const Namespace& ns, const std::string& key) override {
    EngineGil gil;
    py::function override = py::get_override(static_cast<const Store*>(this), "get");
    if (!override) pure_virtual("get");
    // The Python method's result must convert to StoreItem or None; anything else makes cast throw
    // a cast_error, which reaches the engine as an exception.
    return override(ns, key).cast<std::optional<StoreItem>>();
  }

  std::vector<StoreItem> search(const Namespace& ns_prefix, std::int32_t limit) override {
    EngineGil gil;
    py::function override = py::get_override(static_cast<const Store*>(this), "search");
    if (!override) pure_virtual("search");
    return override(ns_prefix, limit).cast<std::vector<StoreItem>>();
  }

  void delete_item(const Namespace& ns, const std::string& key) override {
    EngineGil gil;
    py::function override = py::get_override(static_cast<const Store*>(this), "delete_item");
    if (!override) pure_virtual("delete_item");
    override(ns, key);
  }

  std::vector<Namespace> list_namespaces(const Namespace& prefix) override {
    EngineGil gil;
    py::function override =
        py::get_override(static_cast<const Store*>(this), "list_namespaces");
    if (!override) pure_virtual("list_namespaces");
    return override(prefix).cast<std::vector<Namespace>>();
  }

 private:
  // Throws a runtime_error whose text follows pybind's own pure-virtual message. A Python subclass
  // that leaves out a method therefore fails with a message naming Store and the operation.
  [[noreturn]] static void pure_virtual(const char* operation) {
    throw std::runtime_error(std::string("Tried to call pure virtual function \"Store::") +
                             operation + "\"");
  }
};

// Joins the namespace parts and the key with slashes. For ns ["users", "u1"] and key "prefs" this
// gives <StoreItem /users/u1/prefs>; with an empty namespace it gives <StoreItem /prefs>.
std::string item_repr(const StoreItem& item) {
  std::string out = "<StoreItem ";
  for (const std::string& part : item.ns) out += "/" + part;
  return out + "/" + item.key + ">";
}

void bind_store_item(py::module_& m) {
  py::class_<StoreItem>(m, "StoreItem",
                        "One item in the Store: its namespace, its key, its value, and when it "
                        "was written.")
      .def(py::init<>())
      .def_property(
          "ns", [](const StoreItem& item) { return item.ns; },
          [](StoreItem& item, Namespace ns) { item.ns = std::move(ns); },
          "Hierarchical namespace, e.g. [\"users\", \"u1\", \"prefs\"].")
      .def_readwrite("key", &StoreItem::key)
      .def_property(
          "value", [](const StoreItem& item) { return json_to_python(item.value); },
          [](StoreItem& item, py::handle value) { item.value = python_to_json(value); })
      .def_readwrite("created_at", &StoreItem::created_at, "Unix epoch milliseconds.")
      .def_readwrite("updated_at", &StoreItem::updated_at, "Unix epoch milliseconds.")
      .def("__repr__", &item_repr);
}

// The five operations, bound on `cls` with the given docstrings (nullptr: none).
template <typename Class, typename GetResult>
void bind_operations(Class& cls, const char* put_doc, const char* get_doc,
                     const char* search_doc, const char* list_doc) {
  using Self = typename Class::type;
  // Turns a null docstring into an empty one before it reaches def.
  auto doc = [](const char* text) { return text ? text : ""; };
  cls.def(
         "put",
         [](Self& store, const Namespace& ns, const std::string& key, py::handle value) {
           // The value is converted to json here, before the store is called. A Python subclass
           // then receives it converted back by PyStore::put, as a new object rather than the
           // caller's own.
           store.put(ns, key, python_to_json(value));
         },
         py::arg("ns"), py::arg("key"), py::arg("value"), doc(put_doc))
      .def(
          "get",
          [](Self& store, const Namespace& ns, const std::string& key) -> GetResult {
            // GetResult picks how the optional leaves the lambda. For Store it is returned as is,
            // and for InMemoryStore it is cast here into a Python object. In both cases Python
            // sees a StoreItem or None.
            if constexpr (std::is_same_v<GetResult, py::object>) {
              return py::cast(store.get(ns, key));
            } else {
              return store.get(ns, key);
            }
          },
          py::arg("ns"), py::arg("key"), doc(get_doc))
      .def(
          "search",
          [](Self& store, const Namespace& ns_prefix, std::int32_t limit) {
            return store.search(ns_prefix, limit);
          },
          py::arg("ns_prefix"), py::arg("limit") = 100, doc(search_doc))
      .def(
          "delete_item",
          [](Self& store, const Namespace& ns, const std::string& key) {
            store.delete_item(ns, key);
          },
          py::arg("ns"), py::arg("key"))
      .def(
          "list_namespaces",
          [](Self& store, const Namespace& prefix) { return store.list_namespaces(prefix); },
          py::arg("prefix") = Namespace(), doc(list_doc));
}

}  // namespace

void init_long_term_store(py::module_& m) {
  bind_store_item(m);

  // PyStore is the trampoline, so instances created from Python are PyStore objects. The engine's
  // virtual calls on them land in the overrides above.
  py::class_<Store, PyStore, std::shared_ptr<Store>> store(
      m, "Store",
      "Cross-thread long-term memory, namespaced key/value.\n\n"
      "Where a checkpoint remembers one conversation, a Store remembers the user across all of "
      "them. Install one with ``engine.set_store(store)``; node bodies then reach it through "
      "``input.ctx.store``.\n\n"
      "Abstract \xE2\x80\x94 use InMemoryStore, or subclass this to back it with a database.");
  // Gives a Python subclass a base constructor to call from its __init__.
  store.def(py::init<>());
  // All four docstrings are null, so the abstract operations carry none.
  bind_operations<decltype(store), std::optional<StoreItem>>(store, nullptr, nullptr, nullptr,
                                                              nullptr);

  py::class_<InMemoryStore, Store, std::shared_ptr<InMemoryStore>> memory(
      m, "InMemoryStore", "Reference Store: everything in a process-lifetime map, thread-safe.");
  memory.def(py::init<>());
  // The operations are bound again on InMemoryStore, this time with docstrings, and get casts its
  // result to a Python object inside the lambda.
  bind_operations<decltype(memory), py::object>(
      memory, "Write a value. Overwrites whatever was there.",
      "Read a value. Returns None when there is nothing there \xE2\x80\x94 absence is an answer, "
      "not an error.",
      "Every item whose namespace starts with this prefix. ``search([\"users\"])`` finds "
      "everything under every user.",
      "Namespaces that currently hold at least one item.");
  // len(store) reports InMemoryStore::size(). Since no __bool__ is bound, this also makes an empty
  // store false in a boolean test.
  memory.def("__len__", &InMemoryStore::size);
}

}  // namespace vantorel::pybind
