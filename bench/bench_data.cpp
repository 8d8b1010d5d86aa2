// bench-data: writes a stand-in data file for the export benchmark, one
// database "bench" of COLLECTIONS collections of DOCUMENTS documents each.
// The collections take turns among four shapes (accounts, orders, events,
// sensors) with nested documents, arrays of documents and of scalars, fields
// whose type differs between documents, and several indexes each. The same
// arguments always give the same file.
//
//   bench-data COLLECTIONS DOCUMENTS > data.yaml
#include <charconv>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

namespace {

const char* pass(const std::string& s) { return s.c_str(); }
template <typename T>
T pass(T v) {
  return v;
}

// printf-style text, for the widths and precisions of the data file's numbers.
template <typename... Args>
std::string text(const char* pattern, const Args&... args) {
  const int n = std::snprintf(nullptr, 0, pattern, pass(args)...);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, pass(args)...);
  return out;
}

//! Draws the values of one collection's documents.
class Draw {
 public:
  explicit Draw(uint32_t seed) : rng_(seed) {}

  int Int(int below) { return static_cast<int>(rng_() % static_cast<uint32_t>(below)); }
  bool OneIn(int n) { return Int(n) == 0; }
  double Money() { return Int(1000000) / 100.0; }
  double Coordinate(int range) { return Int(range * 2000) / 1000.0 - range; }

  std::string ObjectId() {
    std::string hex;
    for (int i = 0; i < 3; ++i) hex += text("%08x", static_cast<unsigned>(rng_()));
    return "!oid " + hex;
  }
  // A datetime in the years 2015 to 2020.
  std::string Date() {
    return text("!date 20%02d-%02d-%02dT%02d:%02d:%02d.%03dZ", 15 + Int(6), 1 + Int(12), 1 + Int(28), Int(24),
                   Int(60), Int(60), Int(1000));
  }
  std::string Word(const char* prefix, int choices) { return text("%s%d", prefix, Int(choices)); }

 private:
  std::mt19937 rng_;
};

// A YAML flow sequence of `n` items drawn by `item`.
template <typename Item>
std::string sequence(int n, Item item) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += item();
  }
  return out + "]";
}

std::string account(Draw& d, int i) {
  // Ages are mostly numbers, sometimes text; zip codes text or number.
  const std::string age = d.OneIn(20) ? text("\"%d\"", 18 + d.Int(70)) : std::to_string(18 + d.Int(70));
  const std::string zip = d.OneIn(10) ? std::to_string(10000 + d.Int(89999)) : text("\"%d\"", 10000 + d.Int(89999));
  const std::string balance = d.OneIn(10) ? std::to_string(d.Int(10000)) : text("%.2f", d.Money());
  auto order = [&] {
    auto item = [&] { return text("{sku: S-%d, qty: %d}", d.Int(5000), 1 + d.Int(5)); };
    return text("{orderId: !int64 %d, total: %.2f, placed: %s, items: %s}", i * 10 + d.Int(10), d.Money(),
                   d.Date(), sequence(1 + d.Int(3), item));
  };
  return text(
      "{_id: %s, name: Holder %d, email: user%d@example.org, age: %s, balance: %s, active: %s, created: %s, "
      "address: {street: %d Long Road, city: City %d, zip: %s, loc: [%.3f, %.3f]}, tags: %s, orders: %s, note: %s}",
      d.ObjectId(), i, i, age, balance, d.OneIn(5) ? "false" : "true", d.Date(), 1 + d.Int(999), d.Int(200), zip,
      d.Coordinate(180), d.Coordinate(90), sequence(d.Int(4), [&] { return d.Word("tag", 50); }),
      sequence(d.Int(3), order), d.OneIn(3) ? "null" : "a short note about this account");
}

std::string order(Draw& d, int i) {
  // Prices are whole in some documents; the customer is embedded or an id.
  auto line = [&] {
    const std::string price = d.OneIn(4) ? std::to_string(1 + d.Int(200)) : text("%.2f", d.Money() / 100);
    return text("{sku: S-%d, price: %s, qty: %d}", d.Int(5000), price, 1 + d.Int(9));
  };
  const std::string customer =
      d.OneIn(8) ? d.ObjectId() : text("{id: %s, name: Customer %d, vip: %s}", d.ObjectId(), d.Int(10000),
                                          d.OneIn(10) ? "true" : "false");
  return text("{_id: !int64 %d, number: ORD-%d, status: %s, placed: %s, customer: %s, lines: %s, "
                 "shipping: {method: %s, cost: %.2f, address: {city: City %d, country: %s}}, discounts: %s}",
                 100000 + i, i, d.Word("status", 4), d.Date(), customer, sequence(1 + d.Int(5), line),
                 d.OneIn(2) ? "ground" : "air", d.Money() / 1000, d.Int(200), d.Word("country", 30),
                 sequence(d.Int(3), [&] { return std::to_string(5 * (1 + d.Int(6))); }));
}

std::string event(Draw& d, int) {
  // The payload is a document, or a plain text in some documents.
  const std::string payload = d.OneIn(6) ? "\"raw payload text\""
                                         : text("{x: %d, y: %d, target: %s}", d.Int(1920), d.Int(1080),
                                                   d.Word("button", 12));
  return text(
      "{_id: %s, kind: %s, at: %s, user: {id: %d, agent: %s, roles: %s}, payload: %s, "
      "where: {type: Point, coordinates: [%.3f, %.3f]}, labels: %s}",
      d.ObjectId(), d.Word("kind", 8), d.Date(), d.Int(100000), d.Word("agent", 20),
      sequence(1 + d.Int(2), [&] { return d.Word("role", 5); }), payload, d.Coordinate(180), d.Coordinate(90),
      sequence(d.Int(4), [&] { return d.Word("label", 40); }));
}

std::string sensor(Draw& d, int i) {
  // Readings mix whole and fractional numbers; the battery is int or double.
  auto reading = [&] { return d.OneIn(3) ? std::to_string(d.Int(100)) : text("%.1f", d.Int(1000) / 10.0); };
  const std::string battery = d.OneIn(4) ? text("%.1f", d.Int(1000) / 10.0) : std::to_string(d.Int(100));
  return text("{_id: %d, device: dev-%d, at: %s, readings: %s, unit: %s, healthy: %s, "
                 "meta: {firmware: 1.%d.%d, battery: %s, site: {name: Site %d, floor: %d}}}",
                 i, d.Int(500), d.Date(), sequence(1 + d.Int(6), reading), d.OneIn(2) ? "C" : "F",
                 d.OneIn(10) ? "false" : "true", d.Int(5), d.Int(20), battery, d.Int(40), d.Int(12));
}

//! One of the collection shapes: its name, its indexes and its document maker.
struct Shape {
  const char* Name;
  const char* Indexes;  // YAML flow sequence
  std::string (*Document)(Draw&, int);
};

constexpr Shape kShapes[] = {
    {"accounts", "[{key: {email: 1}}, {key: {created: -1, name: 1}}, {name: loc_2d, key: {address.loc: 2d}}]",
     account},
    {"orders", "[{key: {number: 1}}, {key: {customer.id: 1, placed: -1}}, {key: {lines.sku: 1}}]", order},
    {"events", "[{key: {at: -1}}, {key: {where: 2dsphere}}, {key: {kind: 1, user.id: 1}}]", event},
    {"sensors", "[{key: {device: 1, at: -1}}, {key: {meta.site.name: 1}}]", sensor},
};

// The count that `text` spells, or -1 when it is not a count.
int count(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int collections = argc == 3 ? count(argv[1]) : -1;
  const int documents = argc == 3 ? count(argv[2]) : -1;
  if (collections < 0 || documents < 0) {
    std::cerr << "usage: bench-data COLLECTIONS DOCUMENTS > data.yaml\n";
    return 2;
  }
  std::string out = "databases:\n  bench:\n";
  for (int c = 0; c < collections; ++c) {
    const Shape& shape = kShapes[c % std::size(kShapes)];
    Draw draw(static_cast<uint32_t>(c) + 1);
    out += text("    %s_%04d:\n      indexes: %s\n      documents:%s\n", shape.Name, c, shape.Indexes,
                documents == 0 ? " []" : "");
    for (int i = 0; i < documents; ++i) {
      out += "        - ";
      out += shape.Document(draw, i);
      out += '\n';
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
    out.clear();
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
