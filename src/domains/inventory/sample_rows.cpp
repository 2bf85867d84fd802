#include "domains/inventory/sample_rows.hpp"

#include <array>
#include <algorithm>

#include <fmt/format.h>

namespace kalvoro::db::inventory {

namespace {

struct CategoryRow {
  std::string_view name;
  std::string_view description;
};
constexpr std::array<CategoryRow, 6> kInventoryCategories{{
    {"Medicamentos", "Fármacos y medicamentos de uso general"},
    {"Material de Curación", "Gasas, vendas, apósitos y material estéril"},
    {"Instrumental", "Instrumentos médicos y quirúrgicos"},
    {"Insumos Médicos", "Jeringas, agujas, guantes y otros consumibles"},
    {"Equipo de Protección", "EPP y material de bioseguridad"},
    {"Vacunas y Biológicos", "Biológicos refrigerados"},
}};
struct InventoryRow {
  std::string_view name;
  std::string_view unit;
  int category;
  double stock;
  double minimum;
};
// Every minimum lies below its stock.
constexpr std::array<InventoryRow, 67> kInventory{{
    {"Paracetamol", "tableta", 0, 150, 50},
    {"Ibuprofeno", "tableta", 0, 200, 50},
    {"Amoxicilina", "cápsula", 0, 120, 40},
    {"Loratadina", "tableta", 0, 100, 30},
    {"Omeprazol", "cápsula", 0, 90, 30},
    {"Naproxeno", "tableta", 0, 80, 25},
    {"Diclofenaco", "tableta", 0, 80, 25},
    {"Metformina", "tableta", 0, 150, 50},
    {"Losartán", "tableta", 0, 120, 40},
    {"Salbutamol", "frasco", 0, 25, 10},
    {"Insulina NPH", "frasco", 0, 18, 8},
    {"Solución Salina 500ml", "frasco", 0, 60, 20},
    {"Suero Glucosado 5%", "frasco", 0, 40, 15},
    {"Gasa Estéril", "pieza", 1, 300, 100},
    {"Venda Elástica", "rollo", 1, 60, 20},
    {"Venda de Yeso", "rollo", 1, 40, 15},
    {"Apósito Adhesivo", "pieza", 1, 200, 60},
    {"Apósito Hidrocoloide", "pieza", 1, 50, 15},
    {"Alcohol 70%", "litro", 1, 10, 3},
    {"Agua Oxigenada", "litro", 1, 8, 3},
    {"Yodo Povidona", "litro", 1, 6, 2},
    {"Cinta Adhesiva Médica", "rollo", 1, 40, 12},
    {"Suturas Absorbibles", "pieza", 1, 60, 20},
    {"Suturas No Absorbibles", "pieza", 1, 60, 20},
    {"Tijeras Quirúrgicas", "pieza", 2, 10, 3},
    {"Pinzas de Disección", "pieza", 2, 12, 4},
    {"Pinzas Kelly", "pieza", 2, 12, 4},
    {"Bisturí Desechable", "pieza", 2, 100, 30},
    {"Termómetro Digital", "pieza", 2, 8, 3},
    {"Estetoscopio", "pieza", 2, 5, 2},
    {"Baumanómetro", "pieza", 2, 5, 2},
    {"Oxímetro de Pulso", "pieza", 2, 6, 2},
    {"Otoscopio", "pieza", 2, 4, 2},
    {"Jeringa 3ml", "pieza", 3, 500, 150},
    {"Jeringa 5ml", "pieza", 3, 400, 120},
    {"Jeringa 10ml", "pieza", 3, 300, 100},
    {"Jeringa 20ml", "pieza", 3, 150, 50},
    {"Aguja 21G", "pieza", 3, 400, 120},
    {"Aguja 23G", "pieza", 3, 400, 120},
    {"Aguja 25G", "pieza", 3, 300, 100},
    {"Catéter IV 18G", "pieza", 3, 80, 25},
    {"Catéter IV 20G", "pieza", 3, 80, 25},
    {"Catéter IV 22G", "pieza", 3, 80, 25},
    {"Equipo de Venoclisis", "pieza", 3, 60, 20},
    {"Sonda Foley", "pieza", 3, 30, 10},
    {"Sonda Nasogástrica", "pieza", 3, 25, 8},
    {"Hisopos Estériles", "pieza", 3, 250, 80},
    {"Depresores Linguales", "pieza", 3, 300, 100},
    {"Guantes Látex Ch", "par", 4, 100, 30},
    {"Guantes Látex M", "par", 4, 150, 50},
    {"Guantes Látex G", "par", 4, 100, 30},
    {"Guantes Nitrilo Ch", "par", 4, 100, 30},
    {"Guantes Nitrilo M", "par", 4, 150, 50},
    {"Guantes Nitrilo G", "par", 4, 100, 30},
    {"Cubrebocas N95", "pieza", 4, 80, 25},
    {"Cubrebocas KN95", "pieza", 4, 100, 30},
    {"Cubrebocas Quirúrgico", "pieza", 4, 300, 100},
    {"Bata Desechable", "pieza", 4, 60, 20},
    {"Gorro Quirúrgico", "pieza", 4, 150, 50},
    {"Cubrezapatos", "par", 4, 120, 40},
    {"Lentes de Protección", "pieza", 4, 20, 6},
    {"Caretas Protectoras", "pieza", 4, 25, 8},
    {"Vacuna Influenza", "dosis", 5, 40, 15},
    {"Vacuna Hepatitis B", "dosis", 5, 30, 10},
    {"Vacuna Triple Viral", "dosis", 5, 25, 8},
    {"Vacuna Tétanos", "dosis", 5, 30, 10},
    {"Vacuna Neumococo", "dosis", 5, 20, 8},
}};

}  // namespace

Status insert_sample_rows(Connection& db, const SampleSet& set) {
  const SampleIds& id = set.ids;
  for (int i = 0; i < 6; ++i) {
    RETURN_IF_ERROR(sample_row(db, "Failed to create sample inventory category",
                               "INSERT INTO inventory_categories (id, name, description, created_at, updated_at, "
                               "is_sample) VALUES (?, ?, ?, datetime('now'), datetime('now'), 1)",
                               id.inventory_categories[i], kInventoryCategories[i].name,
                               kInventoryCategories[i].description));
  }
  for (int n = 0; n < 100; ++n) {
    const auto& b = kInventory[n % 67];
    std::string name = n < 67 ? std::string(b.name) : fmt::format("{} - Lote {}", b.name, n / 67 + 1);
    double stock = n % 14 == 0 ? 0.0 : n % 7 == 0 ? std::max(0.3 * b.minimum, 1.0) : b.stock;
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample inventory item",
        "INSERT INTO inventory_items (id, name, category_id, quantity_in_stock, min_stock_alert, unit, cost_per_unit, "
        "description, sku, is_active, reserved_quantity, created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, ?, ?, "
        "?, ?, ?, 1, 0, datetime('now'), datetime('now'), 1)",
        id.items[n], name, id.inventory_categories[b.category], stock, b.minimum, b.unit, sample_item_cost(n),
        std::string(b.name) + " - presentación clínica", fmt::format("SKU-{:05}", n + 10000)));
  }
  return ok();
}

}  // namespace kalvoro::db::inventory
