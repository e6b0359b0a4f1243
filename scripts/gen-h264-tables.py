#!/usr/bin/env python3
"""Turns the plain-number H.264 tables into common/h264_tables.h.

Usage: gen-h264-tables.py TABLE_DIR OUTPUT_HEADER

TABLE_DIR holds the standard's shared tables; the tables next to this script (tables/) are
the repository's own transcriptions of the ones the shared set lacks.
The arrays keep the standard's own layout (scan positions as (x, y), lists in zig-zag
order); the code builds its own layouts from them.
"""
import os
import sys


def rows(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('#'):
                out.append(line.split())
    return out


def ints(row):
    return [int(v) for v in row]


def fmt(values, per_line=16):
    s = [str(v) for v in values]
    lines = [', '.join(s[i:i + per_line]) for i in range(0, len(s), per_line)]
    return ',\n    '.join(lines)


def nest(dims, flat, indent):
    """Initialiser of an array of shape dims, braced per row so every level is explicit."""
    if len(dims) == 1:
        return '{' + ', '.join(str(v) for v in flat) + '}'
    step = len(flat) // dims[0]
    rows = [nest(dims[1:], flat[i * step:(i + 1) * step], indent + '    ') for i in range(dims[0])]
    if len(dims) == 2:
        # Innermost rows: as many to a line as fit.
        lines, line = [], ''
        for r in rows:
            if line and len(indent) + len(line) + len(r) + 2 > 110:
                lines.append(line + ',')
                line = ''
            line = r if not line else line + ', ' + r
        lines.append(line)
        body = ('\n' + indent + '    ').join(lines)
    else:
        body = (',\n' + indent + '    ').join(rows)
    return '{\n' + indent + '    ' + body + '\n' + indent + '}'


def array(ctype, name, dims, flat, comment):
    shape = ''.join('[%d]' % d for d in dims)
    assert len(flat) == eval('*'.join(str(d) for d in dims))
    if len(dims) == 1:
        init = '{\n    %s\n}' % fmt(flat)
    else:
        init = nest(dims, flat, '')
    return '// %s\ninline constexpr %s %s%s = %s;\n' % (comment, ctype, name, shape, init)


def vlc_rows(rs, key_cols):
    """Rows of (keys..., length, code) from a codeword table."""
    return [ints(r[:key_cols + 2]) for r in rs]


def main():
    src, out = sys.argv[1], sys.argv[2]
    t = lambda n: rows(os.path.join(src, n))
    own = lambda n: rows(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'tables', n))
    parts = []

    r = t('cabac_init_I.txt')
    assert len(r) == 460
    parts.append(array('int8_t', 'cabac_init_I', [460, 2], [v for x in r for v in ints(x)[1:3]],
                       'CABAC (m, n) for I slices, by ctxIdx 0..459'))
    r = t('cabac_init_PB.txt')
    assert len(r) == 1380
    parts.append(array('int8_t', 'cabac_init_PB', [3, 460, 2], [v for x in r for v in ints(x)[2:4]],
                       'CABAC (m, n) for P and B slices, by cabac_init_idc and ctxIdx'))
    r = t('cabac_range_lps.txt')
    parts.append(array('uint8_t', 'cabac_range_lps', [64, 4], [v for x in r for v in ints(x)],
                       'rangeTabLPS[pStateIdx][qCodIRangeIdx]'))
    r = t('cabac_trans_idx.txt')
    parts.append(array('uint8_t', 'cabac_trans_idx_lps', [64], [ints(x)[1] for x in r], 'transIdxLPS by pStateIdx'))
    parts.append(array('uint8_t', 'cabac_trans_idx_mps', [64], [ints(x)[2] for x in r], 'transIdxMPS by pStateIdx'))

    # coeff_token: [class][trailing ones][total coeff] -> {length, code}; absent pairs are {0, 0}.
    classes = [0, 2, 4, 8, -1, -2]
    ct = [[[(0, 0)] * 17 for _ in range(4)] for _ in classes]
    for x in t('cavlc_coeff_token.txt'):
        c, t1, tc, ln, code = ints(x[:5])
        ct[classes.index(c)][t1][tc] = (ln, code)
    parts.append(array('uint8_t', 'cavlc_coeff_token', [6, 4, 17, 2],
                       [v for a in ct for b in a for p in b for v in p],
                       'coeff_token {length, code} by nC class (0, 2, 4, 8, -1, -2), TrailingOnes, TotalCoeff'))

    tz = [[(0, 0)] * 16 for _ in range(16)]
    for x in t('cavlc_total_zeros_4x4.txt'):
        i, z, ln, code = ints(x[:4])
        tz[i][z] = (ln, code)
    parts.append(array('uint8_t', 'cavlc_total_zeros_4x4', [16, 16, 2], [v for a in tz for p in a for v in p],
                       'total_zeros {length, code} by TotalCoeff (1..15) and total_zeros'))
    tzc = {420: [[(0, 0)] * 8 for _ in range(8)], 422: [[(0, 0)] * 8 for _ in range(8)]}
    for x in t('cavlc_total_zeros_chroma_dc.txt'):
        tab, i, z, ln, code = ints(x[:5])
        tzc[tab][i][z] = (ln, code)
    parts.append(array('uint8_t', 'cavlc_total_zeros_chroma_dc_420', [8, 8, 2],
                       [v for a in tzc[420] for p in a for v in p],
                       'total_zeros {length, code} of 2x2 chroma DC by TotalCoeff (1..3)'))
    parts.append(array('uint8_t', 'cavlc_total_zeros_chroma_dc_422', [8, 8, 2],
                       [v for a in tzc[422] for p in a for v in p],
                       'total_zeros {length, code} of 2x4 chroma DC by TotalCoeff (1..7)'))
    rb = [[(0, 0)] * 16 for _ in range(8)]
    for x in t('cavlc_run_before.txt'):
        zl, run, ln, code = ints(x[:4])
        rb[zl][run] = (ln, code)
    parts.append(array('uint8_t', 'cavlc_run_before', [8, 16, 2], [v for a in rb for p in a for v in p],
                       'run_before {length, code} by zerosLeft (1..6, 7 = more than 6) and run_before'))

    r = t('cbp_mapping.txt')
    parts.append(array('uint8_t', 'cbp_intra_of_code', [48], [ints(x)[1] for x in r],
                       'coded_block_pattern of codeNum, Intra_4x4 and Intra_8x8'))
    parts.append(array('uint8_t', 'cbp_inter_of_code', [48], [ints(x)[2] for x in r],
                       'coded_block_pattern of codeNum, inter'))

    r = t('deblock_alpha_beta.txt')
    parts.append(array('uint8_t', 'deblock_alpha', [52], [ints(x)[1] for x in r], "alpha' by indexA"))
    parts.append(array('uint8_t', 'deblock_beta', [52], [ints(x)[2] for x in r], "beta' by indexB"))
    r = t('deblock_tc0.txt')
    parts.append(array('uint8_t', 'deblock_tc0', [52, 3], [v for x in r for v in ints(x)[1:4]],
                       "tC0' by indexA and bS 1..3"))
    r = t('chroma_qp.txt')
    parts.append(array('uint8_t', 'chroma_qp', [52], [ints(x)[1] for x in r], 'QPc by qPi'))

    r = own('cabac_ctx_8x8.txt')
    assert len(r) == 63 and [ints(x)[0] for x in r] == list(range(63))
    assert all(0 <= v <= 14 for x in r for v in ints(x)[1:3]) and all(0 <= ints(x)[3] <= 8 for x in r)
    parts.append(array('uint8_t', 'cabac_significant_8x8_inc', [2, 63],
                       [ints(x)[1] for x in r] + [ints(x)[2] for x in r],
                       'significant_coeff_flag ctxIdxInc of 8x8 blocks by [frame, field] and scan position 0..62'))
    parts.append(array('uint8_t', 'cabac_last_8x8_inc', [63], [ints(x)[3] for x in r],
                       'last_significant_coeff_flag ctxIdxInc of 8x8 blocks by scan position 0..62'))

    r = t('scan_4x4.txt')
    parts.append(array('uint8_t', 'scan_4x4_frame', [16, 2], [v for x in r for v in ints(x)[1:3]],
                       'zig-zag scan position -> (x, y), 4x4'))
    parts.append(array('uint8_t', 'scan_4x4_field', [16, 2], [v for x in r for v in ints(x)[3:5]],
                       'field scan position -> (x, y), 4x4'))
    r = t('scan_8x8.txt')
    parts.append(array('uint8_t', 'scan_8x8_frame', [64, 2], [v for x in r for v in ints(x)[1:3]],
                       'zig-zag scan position -> (x, y), 8x8'))
    parts.append(array('uint8_t', 'scan_8x8_field', [64, 2], [v for x in r for v in ints(x)[3:5]],
                       'field scan position -> (x, y), 8x8'))

    lists = {x[0]: [int(v) for v in x[1:]] for x in t('default_scaling_lists.txt')}
    for name, n in (('Default_4x4_Intra', 16), ('Default_4x4_Inter', 16), ('Default_8x8_Intra', 64),
                    ('Default_8x8_Inter', 64)):
        assert len(lists[name]) == n
        parts.append(array('uint8_t', 'scaling_' + name.lower(), [n], lists[name],
                           name.replace('_', ' ') + ' scaling list, zig-zag order'))

    r = t('level_scale.txt')
    n4 = [ints(x[1:])[1:] for x in r if x[0] == '4x4']
    n8 = [ints(x[1:])[1:] for x in r if x[0] == '8x8']
    parts.append(array('uint8_t', 'norm_adjust_4x4', [6, 3], [v for a in n4 for v in a], 'normAdjust4x4 v by qP % 6'))
    parts.append(array('uint8_t', 'norm_adjust_8x8', [6, 6], [v for a in n8 for v in a], 'normAdjust8x8 v by qP % 6'))

    with open(out, 'w') as f:
        f.write('// Generated by scripts/gen-h264-tables.py from the standard\'s numeric tables. Do not edit.\n')
        f.write('#pragma once\n#include <cstdint>\n\nnamespace zelk::h264 {\n\n')
        f.write('\n'.join(parts))
        f.write('\n}  // namespace zelk::h264\n')


if __name__ == '__main__':
    main()
