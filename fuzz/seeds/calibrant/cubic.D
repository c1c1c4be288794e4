# d-spacings in Angstrom, then h k l and intensity
4.15690 1 0 0 60.0
2.93940 1 1 0 100.0
2.40000 1 1 1 40.0
2.07845 2 0 0 50.0   # a remark
1.85906 2 1 0
