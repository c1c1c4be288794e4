# mixed

3.0
  5.0  
4.0	7
0
-1.5
nan
inf
1e-3