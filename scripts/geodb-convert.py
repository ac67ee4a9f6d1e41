#!/usr/bin/env python3
"""Converts source lines of the published ip2region data from its older
"country|region|province|city|ISP" layout, Chinese names throughout, into the
"country|province|city|ISP|code" layout that the agent's database carries.

    geodb-convert.py OLD_SOURCE LIB_LANGS_DIR COUNTRY_TABLE PROVINCE_TABLE OUT

OLD_SOURCE holds "startIP|endIP|region" lines (as `pavix-xdb dump` prints
them); LIB_LANGS_DIR is the langs/ folder of i18n-iso-countries. Every name
must map: any name without a mapping fails the conversion and is listed.
"""

import json
import os
import sys

RESERVED = "Reserved|Reserved|Reserved|0|0"
CHINA = "中国"


def read_table(path, min_cols, max_cols):
    rows = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if not min_cols <= len(cols) <= max_cols or not all(cols):
                sys.exit(f"{path}:{number}: expected {min_cols} to {max_cols} tab-separated columns")
            if cols[0] in rows:
                sys.exit(f"{path}:{number}: {cols[0]} is listed twice")
            rows[cols[0]] = cols[1:]
    return rows


def library_names(langs_dir):
    """Chinese name -> code, and code -> first English name, from the library."""

    def load(lang):
        with open(os.path.join(langs_dir, lang + ".json"), encoding="utf-8") as f:
            return json.load(f)["countries"]

    def forms(value):
        return value if isinstance(value, list) else [value]

    code_by_chinese = {}
    for code, names in load("zh").items():
        for name in forms(names):
            code_by_chinese[name] = code
    english = {code: forms(names)[0] for code, names in load("en").items()}
    return code_by_chinese, english


def main(argv):
    if len(argv) != 6:
        sys.exit(__doc__)
    old_source, langs_dir, country_table, province_table, out_path = argv[1:]
    code_by_chinese, english = library_names(langs_dir)
    own_countries = read_table(country_table, 2, 3)
    provinces = {name: cols[0] for name, cols in read_table(province_table, 2, 2).items()}

    def country_of(name):
        if name in own_countries:
            cols = own_countries[name]
            code = cols[0]
            if len(cols) == 2:
                return cols[1], code
            if code not in english:
                sys.exit(f"{country_table}: {name} needs a country name: {code} is not in the library")
            return english[code], code
        code = code_by_chinese.get(name)
        if code is None:
            return None
        return english[code], code

    unknown_countries, unknown_provinces = set(), set()
    converted = {}  # old region -> new region: few regions, many ranges each
    lines = []
    with open(old_source, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            start, end, region = line.split("|", 2)
            new = converted.get(region)
            if new is None:
                fields = region.split("|")
                if len(fields) != 5:
                    sys.exit(f"{old_source}:{number}: region {region!r} does not have five fields")
                country, _area, province, city, isp = fields
                if country == "0":
                    # The old data marks private and reserved space with an
                    # unknown country ("0|0|0|内网IP|内网IP" and the like).
                    new = RESERVED
                else:
                    mapped = country_of(country)
                    if mapped is None:
                        unknown_countries.add(country)
                        continue
                    country_field, code = mapped
                    if country == CHINA:
                        if province not in provinces:
                            unknown_provinces.add(province)
                            continue
                        province = provinces[province]
                    new = "|".join((country_field, province, city, isp, code))
                converted[region] = new
            lines.append(f"{start}|{end}|{new}\n")

    if unknown_countries or unknown_provinces:
        for name in sorted(unknown_countries):
            print(f"no mapping for the country {name}", file=sys.stderr)
        for name in sorted(unknown_provinces):
            print(f"no mapping for the Chinese province {name}", file=sys.stderr)
        sys.exit(1)

    with open(out_path, "w", encoding="utf-8") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main(sys.argv)
