// SPDX-License-Identifier: Apache-2.0
// Adapter addresses: only plain dotted decimal that names an adapter.
#include "Address.h"

#include <gtest/gtest.h>

namespace kivctl
{
namespace
{

// Each row pairs an input text with the verdict expected of AdapterAddressProblem, so a new case
// needs only a new row in the list below.
struct AddressCase {
    const char *text;
    bool usable;
};

// Names the case in test output.
void PrintTo(const AddressCase &c, std::ostream *os)
{
    *os << c.text;
}

class AdapterAddress : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(AdapterAddress, IsAcceptedOnlyWhenPlainAndUsable)
{
    // An empty problem text means the address is accepted. Only emptiness is compared, so the
    // wording of a refusal can change freely.
    EXPECT_EQ(AdapterAddressProblem(GetParam().text).empty(), GetParam().usable) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AdapterAddress,
    ::testing::Values(AddressCase{"127.0.0.1", true}, AddressCase{"192.168.10.254", true},
                      AddressCase{"10.0.0.0", true}, AddressCase{"", false},
                      AddressCase{"1.2.3", false}, AddressCase{"1.2.3.4.5", false},
                      AddressCase{"1.2.3.256", false}, AddressCase{"01.2.3.4", false},
                      AddressCase{"0x7f.0.0.1", false}, AddressCase{"1.2.3.4 ", false},
                      AddressCase{" 1.2.3.4", false}, AddressCase{"1..3.4", false},
                      AddressCase{"1.2.3.-4", false}, AddressCase{"1234.2.3.4", false},
                      AddressCase{"0.0.0.0", false}, AddressCase{"224.0.0.1", false},
                      AddressCase{"255.255.255.255", false}));

} // namespace
} // namespace kivctl
