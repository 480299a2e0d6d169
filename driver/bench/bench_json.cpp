// Reading a large bill (about 2 MiB, thousands of product lines): our reader against
// nlohmann-json, both straight into `BillInput` and into a document tree.

#include "json/bill_input.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// Builds one bill with fixed header fields, then appends product objects until the text reaches 2
// MiB less 512 bytes, then closes with payments and supplementary info. The last product and that
// tail land the total near 2 MiB.
std::string large_bill() {
  std::string text = R"({"operator_id":"12","operator_name":"Adjoa Mensah","client_type":"PM",)"
                     R"("client_ifu":"3201910567823","client_name":"Société Générale de Négoce",)"
                     R"("client_address":"Lot 1234, Haie Vive, Cotonou","isf":"ISF-0001",)"
                     R"("invoice_number":"FV-2024-000981","vt":"FV","products":[)";
  for (int i = 0; text.size() < 2 * 1024 * 1024 - 512; ++i) {
    if (i > 0)
      text += ',';
    // Every label carries non-ASCII UTF-8 characters, so both readers decode multibyte text on
    // each product line.
    text += R"({"label":"Article n°)" + std::to_string(i) + R"( — riz parfumé 5 kg",)";
    text += R"("internal_code":"SKU-)" + std::to_string(100000 + i) + R"(","tax":"B",)";
    // The price is the integer part, a dot, then the unpadded remainder. For example, i = 1024
    // gives 1500 + 47 = 1547 and 1024 % 100 = 24, so "1547.24"; i = 3 gives "1503.3".
    text += R"("price":)" + std::to_string(1500 + i % 977) + "." + std::to_string(i % 100) + ",";
    text += R"("quantity":)" + std::to_string(1 + i % 12);
    // Every seventh product, starting at i = 0, carries the three specific-tax fields, so the
    // readers take the optional-field path on some lines and skip it on others.
    if (i % 7 == 0)
      text += R"(,"specific_tax_rate":"2.5","specific_tax_total":37.5,"specific_tax_desc":"TS")";
    text += '}';
  }
  // The escaped quote and the \n in the content make both readers unescape a string.
  text += R"(],"payments":[{"mode":"V","amount":1250000.5},{"mode":"E","amount":30000}],)"
          R"("supplementary_info":[{"lid":"1","content":"Livraison \"express\"\nMerci"}]})";
  return text;
}

// The static local is built on the first call and shared by every benchmark after that. The first
// iteration of whichever benchmark runs first pays for building it.
const std::string &bill_text() {
  static const std::string text = large_bill();
  return text;
}

// nlohmann's tree turned into the same record, field by field.
std::optional<std::string> optional_text(const nlohmann::json &object, const char *key) {
  // A missing key and a JSON null both give nullopt. A present value of another type makes get
  // throw nlohmann's type_error.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null())
    return std::nullopt;
  return found->get<std::string>();
}
std::optional<double> optional_number(const nlohmann::json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null())
    return std::nullopt;
  return found->get<double>();
}

// isf, invoice_number, products and payments are read with at(), which throws out_of_range when
// the key is absent. The other fields fall back to nullopt, and supplementary_info to an empty
// list.
tarvelo::BillInput bill_from_nlohmann(const nlohmann::json &j) {
  tarvelo::BillInput bill;
  bill.operator_id = optional_text(j, "operator_id");
  bill.operator_name = optional_text(j, "operator_name");
  bill.client_type = optional_text(j, "client_type");
  bill.client_ifu = optional_text(j, "client_ifu");
  bill.client_name = optional_text(j, "client_name");
  bill.client_address = optional_text(j, "client_address");
  bill.client_phone = optional_text(j, "client_phone");
  bill.client_email = optional_text(j, "client_email");
  bill.client_rccm = optional_text(j, "client_rccm");
  bill.isf = j.at("isf").get<std::string>();
  bill.invoice_number = j.at("invoice_number").get<std::string>();
  bill.price_mode = optional_text(j, "price_mode");
  bill.vt = optional_text(j, "vt");
  bill.rt = optional_text(j, "rt");
  bill.rn = optional_text(j, "rn");
  bill.receipt_nature = optional_text(j, "receipt_nature");
  bill.psvb = optional_text(j, "psvb");
  for (const auto &p : j.at("products")) {
    tarvelo::ProductInput product;
    product.label = p.at("label").get<std::string>();
    product.internal_code = optional_text(p, "internal_code");
    product.tax = p.at("tax").get<std::string>();
    product.price = p.at("price").get<double>();
    product.quantity = optional_number(p, "quantity");
    product.itype = optional_text(p, "itype");
    product.specific_tax_rate = optional_text(p, "specific_tax_rate");
    product.specific_tax_total = optional_number(p, "specific_tax_total");
    product.specific_tax_desc = optional_text(p, "specific_tax_desc");
    product.original_price = optional_number(p, "original_price");
    product.price_change_explanation = optional_text(p, "price_change_explanation");
    bill.products.push_back(std::move(product));
  }
  for (const auto &p : j.at("payments"))
    bill.payments.push_back({p.at("mode").get<std::string>(), p.at("amount").get<double>()});
  if (const auto info = j.find("supplementary_info"); info != j.end())
    for (const auto &e : *info)
      bill.supplementary_info.push_back(
          {e.at("lid").get<std::string>(), optional_text(e, "content")});
  return bill;
}

// Reads the text straight into the record with no tree in between. A failed read marks the run as
// skipped rather than timing an error path.
void BM_Ours_TextToBill(benchmark::State &state) {
  for (auto _ : state) {
    auto bill = tarvelo::read_bill_input(bill_text());
    if (!bill)
      state.SkipWithError(bill.error().message.c_str());
    benchmark::DoNotOptimize(bill);
  }
  // Throughput is iterations times input size. For example, 50 iterations over about 2 MiB report
  // about 100 MiB processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bill_text().size()));
}

// nlohmann builds a full document tree first and then converts it field by field, so both steps
// are timed. A parse error would throw instead of skipping.
void BM_Nlohmann_TextToBill(benchmark::State &state) {
  for (auto _ : state) {
    auto bill = bill_from_nlohmann(nlohmann::json::parse(bill_text()));
    benchmark::DoNotOptimize(bill);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bill_text().size()));
}

void BM_Ours_TextToTree(benchmark::State &state) {
  for (auto _ : state) {
    tarvelo::json::TextReader reader(bill_text());
    auto tree = reader.parse_value();
    if (!tree)
      state.SkipWithError(tree.error().message.c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bill_text().size()));
}

void BM_Nlohmann_TextToTree(benchmark::State &state) {
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(bill_text());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bill_text().size()));
}

// The cloud path: the whole message parsed into a tree, then the payload read from it.
void BM_Ours_TreeToBill(benchmark::State &state) {
  // The tree is parsed once, outside the timed loop.
  tarvelo::json::TextReader reader(bill_text());
  const auto tree = reader.parse_value();
  for (auto _ : state) {
    // read_bill_input_buffered takes the tree by value, so each iteration copies it first, and
    // that copy is inside the timing.
    auto copy = *tree;
    auto bill = tarvelo::read_bill_input_buffered(std::move(copy));
    benchmark::DoNotOptimize(bill);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bill_text().size()));
}

BENCHMARK(BM_Ours_TextToBill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_TextToBill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_TextToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_TextToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_TreeToBill)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
