-- Demo incoming NF-e inbox of company 1: the Distribuidora Paulista's authorised NF-e with two lines and two
-- instalments (ready for "nfeentrada.gerar_entrada" / "entrada.importar_nfe") and the summary of a second one.
-- Running the file again adds nothing.
INSERT INTO nfe.distribuicao_documentos (idemp, nsu, schema, chave, cnpj, xnome, tipo_documento, dh_emissao, valor,
                                         situacao, protocolo, xml_descompactado, dh_recebimento, data_inclusao)
SELECT 1, v.nsu, v.schema, v.chave, '60701190000104', 'Distribuidora Paulista de Alimentos Ltda', 'NFe',
       TIMESTAMP '2026-12-01 10:30:00', v.valor, 'Autorizado', v.protocolo, v.xml, now(), now()
  FROM (VALUES
    ('000000000000101', 'procNFe', '35261260701190000104550010000012341000012345', 250.00, '135260000012345',
     '<?xml version="1.0" encoding="UTF-8"?><nfeProc versao="4.00" xmlns="http://www.portalfiscal.inf.br/nfe">'
     '<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe versao="4.00" '
     'Id="NFe35261260701190000104550010000012341000012345"><ide><cUF>35</cUF><serie>1</serie><nNF>1234</nNF>'
     '<dhEmi>2026-12-01T10:30:00-03:00</dhEmi></ide><emit><CNPJ>60701190000104</CNPJ>'
     '<xNome>Distribuidora Paulista de Alimentos Ltda</xNome></emit><dest><CNPJ>11222333000181</CNPJ></dest>'
     '<det nItem="1"><prod><cProd>DP-1001</cProd><cEAN>SEM GTIN</cEAN><xProd>PARAFUSO SEXT INOX M8</xProd>'
     '<NCM>73181500</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>500.0000</qCom><vUnCom>0.3500</vUnCom></prod></det>'
     '<det nItem="2"><prod><cProd>DP-1002</cProd><cEAN>SEM GTIN</cEAN><xProd>PORCA SEXT INOX M8</xProd>'
     '<NCM>73181600</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>500.0000</qCom><vUnCom>0.1500</vUnCom></prod></det>'
     '<total><ICMSTot><vFrete>0.00</vFrete><vDesc>0.00</vDesc><vNF>250.00</vNF></ICMSTot></total>'
     '<cobr><fat><nFat>1234</nFat><vLiq>250.00</vLiq></fat><dup><nDup>001</nDup><dVenc>2027-01-10</dVenc>'
     '<vDup>125.00</vDup></dup><dup><nDup>002</nDup><dVenc>2027-02-10</dVenc><vDup>125.00</vDup></dup></cobr>'
     '<pag><detPag><tPag>15</tPag><vPag>250.00</vPag></detPag></pag></infNFe></NFe><protNFe versao="4.00">'
     '<infProt><chNFe>35261260701190000104550010000012341000012345</chNFe><nProt>135260000012345</nProt>'
     '<cStat>100</cStat></infProt></protNFe></nfeProc>'),
    ('000000000000102', 'resNFe', '35261260701190000104550010000012351000012350', 80.00, '135260000012350',
     '<resNFe versao="1.01" xmlns="http://www.portalfiscal.inf.br/nfe">'
     '<chNFe>35261260701190000104550010000012351000012350</chNFe><CNPJ>60701190000104</CNPJ>'
     '<xNome>Distribuidora Paulista de Alimentos Ltda</xNome><dhEmi>2026-12-01T10:30:00-03:00</dhEmi>'
     '<vNF>80.00</vNF><nProt>135260000012350</nProt><cSitDFe>1</cSitDFe></resNFe>'))
    AS v (nsu, schema, chave, valor, protocolo, xml)
 WHERE NOT EXISTS (SELECT 1 FROM nfe.distribuicao_documentos d WHERE d.idemp = 1 AND d.chave = v.chave);
