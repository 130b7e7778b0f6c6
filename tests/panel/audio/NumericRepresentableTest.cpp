/*
 * Checks the conversions between the integer and floating-point types at the edges of their
 * ranges. Conversions that can fail return an optional that is empty when the value does not fit,
 * while those that have a result for every input return it directly. Static assertions cover which
 * pairs of types convert and which values convert exactly. The test slots cover the rest, mostly
 * by passing tables of inputs and expected results through checkRows, where nullopt stands for a
 * value that must be refused.
 */
#include "panel/audio/NumericRepresentable.h"

#include <QTest>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

using namespace numeric;

// Which source types conform to which protocol, decided at compile time.
static_assert(Int32Representable<Int> && UInt32Representable<Int> && DoubleRepresentable<Int> &&
              CGFloatRepresentable<Int> && !IntRepresentable<Int> && !FloatRepresentable<Int>);
// The integer types do not convert to themselves: UInt has no uintValue, just as Int has no
// intValue.
static_assert(IntRepresentable<UInt> && UInt32Representable<UInt> && Int64Representable<UInt> &&
              DoubleRepresentable<UInt> && !UIntRepresentable<UInt>);
// Being exact is not enough to conform: a double holds every Int32, yet that conversion is not
// offered.
static_assert(UInt32Representable<Int32> && !Int32Representable<Int32> &&
              !DoubleRepresentable<Int32>);
static_assert(IntRepresentable<UInt32> && UIntRepresentable<UInt32> && Int32Representable<UInt32> &&
              DoubleRepresentable<UInt32> && !UInt32Representable<UInt32>);
// A Float widens through cgFloatValue only; there is no doubleValue for it.
static_assert(CGFloatRepresentable<Float> && IntRepresentable<Float> &&
              !Int32Representable<Float> && !DoubleRepresentable<Float>);
// CGFloat and Double are the same C++ type here, so whatever is offered for one is offered for the
// other, including doubleValue on a Double.
static_assert(CGFloatRepresentable<Double> && FloatRepresentable<Double> &&
              Int64Representable<Double> && UInt64Representable<Double> &&
              DoubleRepresentable<Double> && IntRepresentable<Double> &&
              Int32Representable<Double> && !UInt32Representable<Double>);
// Conformance goes by the exact source type, so short and bool must not get in through implicit
// promotion.
static_assert(!IntRepresentable<int> && !DoubleRepresentable<short> && !IntRepresentable<bool>);

// Exact conversions hold at compile time.
static_assert(doubleValue(UInt32{4294967295u}) == 4294967295.0);
// 4294967295 is 2^32 - 1; a detour through a signed 32-bit type would turn it into -1.
static_assert(intValue(UInt32{4294967295u}) == 4294967295);
static_assert(uintValue(UInt32{4294967295u}) == 4294967295u);
static_assert(cgFloatValue(std::numeric_limits<Float>::max()) ==
              double(std::numeric_limits<Float>::max()));
// Widening keeps the float's own value: 0.1f becomes about 0.1000000015, so it is compared with
// double(0.1f) and not with 0.1.
static_assert(cgFloatValue(0.1f) == double(0.1f) && doubleValue(CGFloat{0.1}) == 0.1);
static_assert(int32Value(Int{2147483647}) == 2147483647 && !int32Value(Int{2147483648}));

namespace {

// Converts the first value of each row and compares the result with the second. From and To are
// given by the caller, since the braced rows cannot be deduced. A failed check returns from this
// function only: the remaining rows are skipped, but the calling slot goes on to its next table.
template <typename From, typename To, typename Convert>
void checkRows(Convert convert, std::initializer_list<std::pair<From, std::optional<To>>> rows)
{
    for (const auto &[from, expected] : rows) {
        const std::optional<To> got = convert(from);
        // The label passes through double, so large integers may print as a neighbour: intMax
        // shows as 9223372036854775808.
        const QByteArray what = QByteArray::number(double(from), 'g', 20);
        // Whether there is a result is compared first, because the comparison below dereferences
        // both optionals.
        QVERIFY2(got.has_value() == expected.has_value(), what);
        if (expected)
            QVERIFY2(*got == *expected, what);
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr Int intMin = std::numeric_limits<Int>::min();
// 2^63 - 1 has no exact float or double; the nearest is 2^63, one past the range. Range checks on
// floating-point input therefore have to exclude 2^63 itself.
constexpr Int intMax = std::numeric_limits<Int>::max();
constexpr UInt uintMax = std::numeric_limits<UInt>::max();

} // namespace

class NumericRepresentableTest : public QObject {
    Q_OBJECT

private slots:
    void intToNarrowIntegers()
    {
        // The rows pair the last value that fits with the first that does not. The negative side
        // reaches one further: -2147483648 fits, while +2147483648 does not.
        checkRows<Int, Int32>([](Int v) { return int32Value(v); }, {{2147483647, 2147483647},
                                                                    {2147483648, std::nullopt},
                                                                    {-2147483648, -2147483648},
                                                                    {-2147483649, std::nullopt},
                                                                    {0, 0},
                                                                    {intMax, std::nullopt},
                                                                    {intMin, std::nullopt}});
        // A plain cast would wrap -1 to 4294967295 and 4294967296 to 0; both must come back empty.
        checkRows<Int, UInt32>([](Int v) { return uint32Value(v); }, {{0, 0u},
                                                                      {-1, std::nullopt},
                                                                      {4294967295, 4294967295u},
                                                                      {4294967296, std::nullopt},
                                                                      {intMin, std::nullopt}});
    }

    void unsignedToNarrowerOrSigned()
    {
        // UInt(intMax) + 1 is 2^63, which a cast would turn into intMin.
        checkRows<UInt, Int>([](UInt v) { return intValue(v); }, {{UInt(intMax), intMax},
                                                                  {UInt(intMax) + 1, std::nullopt},
                                                                  {uintMax, std::nullopt},
                                                                  {0, 0}});
        checkRows<UInt64, Int64>([](UInt64 v) { return int64Value(v); },
                                 {{UInt(intMax), intMax}, {UInt(intMax) + 1, std::nullopt}});
        checkRows<UInt, UInt32>(
            [](UInt v) { return uint32Value(v); },
            {{4294967295u, 4294967295u}, {4294967296u, std::nullopt}, {uintMax, std::nullopt}});
        // Only the sign decides here, since every non-negative Int32 fits into a UInt32.
        checkRows<Int32, UInt32>([](Int32 v) { return uint32Value(v); },
                                 {{0, 0u},
                                  {-1, std::nullopt},
                                  {2147483647, 2147483647u},
                                  {-2147483647 - 1, std::nullopt}});
        checkRows<UInt32, Int32>([](UInt32 v) { return int32Value(v); },
                                 {{2147483647u, 2147483647},
                                  {2147483648u, std::nullopt},
                                  {4294967295u, std::nullopt},
                                  {0u, 0}});
    }

    void integersToDoubleRoundToNearestEven()
    {
        // 2^53 + 1 lies halfway between 2^53 and 2^53 + 2: the even mantissa wins.
        constexpr Int p53 = Int{1} << 53;
        QCOMPARE(doubleValue(p53 + 1), 0x1p53);
        // 2^53 + 3 is halfway between 2^53 + 2 and 2^53 + 4. In steps of 2 their mantissas are
        // 2^52 + 1 and 2^52 + 2, so this tie goes up to the even one.
        QCOMPARE(doubleValue(p53 + 3), 0x1p53 + 4);
        // Rounds up to 2^63, which intValue refuses, so converting intMax to double and back gives
        // no value.
        QCOMPARE(doubleValue(intMax), 0x1p63);
        QCOMPARE(doubleValue(intMin), -0x1p63);
        QCOMPARE(cgFloatValue(p53 + 1), 0x1p53);
        QCOMPARE(cgFloatValue(Int{-3}), -3.0);
        QCOMPARE(doubleValue(UInt64(p53) + 1), 0x1p53);
        // 2^64 - 1 likewise rounds up to 2^64, one past what uint64Value accepts.
        QCOMPARE(doubleValue(uintMax), 0x1p64);
        QCOMPARE(doubleValue(UInt64{0}), 0.0);
    }

    void floatToInt()
    {
        // The range must be checked before the cast, as casting an out-of-range float to an
        // integer is undefined. The limits are uneven: -2^63 fits but 2^63 does not. Floats just
        // below 2^63 are 2^39 apart, so the largest accepted one is 2^63 - 2^39 =
        // 0x7fffff8000000000.
        checkRows<Float, Int>([](Float v) { return intValue(v); },
                              {{3.99f, 3},
                               {-3.99f, -3},
                               {-0x1p63f, intMin},
                               {0x1p63f, std::nullopt},
                               {std::nextafter(0x1p63f, 0.0f), Int{0x7fffff8000000000}},
                               {std::nextafter(-0x1p63f, -kInff), std::nullopt},
                               {kNaNf, std::nullopt},
                               {kInff, std::nullopt},
                               {-kInff, std::nullopt}});
    }

    void doubleToSignedIntegersTruncate()
    {
        // The unary plus turns each lambda into a function pointer. The list needs both to have
        // one type, which holds only while Double is CGFloat and Int is Int64.
        for (auto convert :
             {+[](Double v) { return int64Value(v); }, +[](CGFloat v) { return intValue(v); }})
            checkRows<Double, Int64>(convert,
                                     {{0x1p63, std::nullopt},
                                      {std::nextafter(0x1p63, 0.0), Int{0x7ffffffffffffc00}},
                                      {-0x1p63, intMin},
                                      {std::nextafter(-0x1p63, -kInf), std::nullopt},
                                      {-0.5, 0},
                                      {3.99, 3},
                                      {-3.99, -3},
                                      {kNaN, std::nullopt},
                                      {kInf, std::nullopt},
                                      {-kInf, std::nullopt}});
        // A double has room for fractions beyond the Int32 limits, so the truncated value decides:
        // 2147483647.99 gives 2147483647, and everything strictly between -2147483649 and
        // 2147483648 is accepted. Comparing the input itself with the Int32 limits would refuse
        // the fractions at both ends.
        checkRows<CGFloat, Int32>([](CGFloat v) { return int32Value(v); },
                                  {{3.99, 3},
                                   {-3.99, -3},
                                   {2147483647.99, 2147483647},
                                   {2147483648.0, std::nullopt},
                                   {-2147483648.99, -2147483647 - 1},
                                   {-2147483649.0, std::nullopt},
                                   {kNaN, std::nullopt},
                                   {kInf, std::nullopt},
                                   {-kInf, std::nullopt}});
    }

    void doubleToUInt64()
    {
        // Values strictly between -1 and 0 truncate to 0 and are accepted, so a check for v < 0
        // would be too strict. At the top, doubles below 2^64 are 2048 apart, which makes
        // 0xfffffffffffff800 the largest result.
        checkRows<Double, UInt64>([](Double v) { return uint64Value(v); },
                                  {{-0.9, 0u},
                                   {-1.0, std::nullopt},
                                   {std::nextafter(-1.0, 0.0), 0u},
                                   {0x1p64, std::nullopt},
                                   {std::nextafter(0x1p64, 0.0), UInt64{0xfffffffffffff800}},
                                   {4294967295.5, 4294967295u},
                                   {kNaN, std::nullopt},
                                   {kInf, std::nullopt},
                                   {-kInf, std::nullopt}});
    }

    void doubleToFloatRoundsToNearestEven_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<float>("expected");
        const float maxF = std::numeric_limits<float>::max();
        // Floats just above 1 are 2^-23 apart, so 1 + 2^-24 is a tie between 1 and 1 + 2^-23, and
        // 1 has the even mantissa. The next row is the tie one step higher, where the even
        // neighbour lies above.
        QTest::newRow("tie down to even") << 1.0 + 0x1p-24 << 1.0f;
        QTest::newRow("tie up to even") << 1.0 + 3 * 0x1p-24 << 1.0f + 0x1p-22f;
        QTest::newRow("max float") << double(maxF) << maxF;
        QTest::newRow("below the overflow tie") << std::nextafter(0x1.ffffffp127, 0.0) << maxF;
        // Halfway between the largest float and 2^128. The tie goes to 2^128, which a float cannot
        // hold, so the result is infinity; narrowing to Float has no empty result.
        QTest::newRow("overflow tie") << 0x1.ffffffp127 << kInff;
        QTest::newRow("negative overflow") << -1e300 << -kInff;
        QTest::newRow("negative max") << -std::nextafter(0x1.ffffffp127, 0.0) << -maxF;
        QTest::newRow("infinity") << kInf << kInff;
        QTest::newRow("subnormal") << 0x1p-149 << 0x1p-149f;
        // A quarter of the smallest subnormal float, 2^-149, and so nearer to zero than to it.
        QTest::newRow("underflow to zero") << 0x1p-151 << 0.0f;
    }

    void doubleToFloatRoundsToNearestEven()
    {
        QFETCH(double, value);
        QFETCH(float, expected);
        QCOMPARE(floatValue(value), expected);
        QCOMPARE(floatValue(CGFloat{value}), expected);
    }

    // The integer conversions refuse NaN, whereas a floating-point target can carry it through.
    void doubleToFloatKeepsNaN() { QVERIFY(std::isnan(floatValue(kNaN))); }

    void floatingIdentityAndWidening()
    {
        QCOMPARE(cgFloatValue(Double{0.1}), 0.1);
        QCOMPARE(doubleValue(CGFloat{-0.0}), -0.0);
        QVERIFY(std::isnan(cgFloatValue(kNaNf)));
        // The smallest float is subnormal, but 2^-149 is well within a double's normal range, so
        // widening loses nothing.
        QCOMPARE(cgFloatValue(std::numeric_limits<float>::denorm_min()), 0x1p-149);
    }
};

QTEST_GUILESS_MAIN(NumericRepresentableTest)
#include "NumericRepresentableTest.moc"
