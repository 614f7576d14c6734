#pragma once

// What it takes to ride a road: the power a rider must put out to hold a
// speed against gravity, rolling resistance and the air. The simulated
// trainers ride by it, and the ride layer shapes commands with it.
namespace tavrin {

// A road and its weather, in the quantities the trainer protocols carry
// (FTMS Set Indoor Bike Simulation Parameters; FE-C pages 50 and 51).
struct Road {
  double grade_pct = 0.0;      // rise over horizontal run; negative downhill
  double crr = 0.004;          // coefficient of rolling resistance
  double cw_kg_per_m = 0.51;   // wind resistance coefficient: CdA × air density
  double head_wind_mps = 0.0;  // air moving against the rider; negative is a tail wind
};

inline constexpr double GRAVITY_MPS2 = 9.80665;

// The rider and bike a simulated trainer assumes when nobody said what
// they weigh: FTMS's simulation parameters carry no mass at all, and an FE-C
// trainer rides on these until it gets a User Configuration page.
inline constexpr double STANDARD_RIDER_MASS_KG = 75.0;
inline constexpr double STANDARD_BIKE_MASS_KG = 10.0;
inline constexpr double STANDARD_TOTAL_MASS_KG = STANDARD_RIDER_MASS_KG + STANDARD_BIKE_MASS_KG;

// The power in W needed to hold `speed_mps` along `road` with rider and bike
// of `total_mass_kg`: (m g (sin θ + Crr cos θ) + ½ Cw (v + w) |v + w|) v,
// θ = atan(grade). It is the power at the wheel, which is what a trainer
// measures and resists, so no drivetrain loss is added. Negative where the
// road or a tail wind gives more than it takes (a descent): the caller
// decides what a rider who coasts puts out.
double road_power_w(double speed_mps, double total_mass_kg, const Road& road);

}  // namespace tavrin
