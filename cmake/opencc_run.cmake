# Writes the page's Traditional Chinese converter: the converter script with
# OpenCC's tables (dumped to text by opencc_dict) put in its placeholders.
# -DTOOL=opencc_dict -DDATA=<folder of .ocd2 files> -DTEMPLATE=<in.js> -DWORK=<folder> -DOUT=<js>
file(READ ${TEMPLATE} js)
foreach(d STPhrases STCharacters TWPhrases TWVariants)
  execute_process(
    COMMAND ${TOOL} -i ${DATA}/${d}.ocd2 -o ${WORK}/${d}.txt -f ocd2 -t text
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "opencc_dict could not read ${DATA}/${d}.ocd2")
  endif()
  file(READ ${WORK}/${d}.txt t)
  string(REPLACE "\\" "\\\\" t "${t}")
  string(REPLACE "`" "\\`" t "${t}")
  string(REPLACE "$" "\\$" t "${t}")
  string(REPLACE "@${d}@" "${t}" js "${js}")
endforeach()
file(WRITE ${OUT}.tmp "${js}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
