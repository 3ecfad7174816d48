
import numpy as np
from tools.zres import writers
open("tool_filler.bin", "wb").write(writers.filler("1 2,300,sil\n3\n4\n5\n6\n"))
line = writers.keyword_line([4, 5, -1, 6, 7, -1], "hello", 7, cm=650, sub_cm=[(1, 300)])
open("tool_keyword.bin", "wb").write(writers.keyword(line + "\n"))
v = [writers.variable("mean", np.arange(6, dtype=np.int32)), writers.variable("var", np.ones(6, np.int32)),
     writers.variable("pri", np.array([-3, -4, -5], np.int32)), writers.variable("QBias", np.array([1], np.int8)),
     writers.variable("QWeight", np.array([2], np.int32)), writers.variable("conv0_bias", np.array([5, 6], np.int32)),
     writers.variable("conv0_weight", np.arange(6, dtype=np.int16).reshape(2, 3))]
text = "layer { name: conv0 num_output: 2 kernel_h: 3 } layer { name: pool1 bottom: conv0 }"
open("tool_model.bin", "wb").write(writers.model("MLP_RES_CNN_FIX_V2", v, text))
